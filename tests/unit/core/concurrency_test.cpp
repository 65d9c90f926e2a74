#include "core/concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/errors.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace larkway {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitRethrowsTheFirstErrorOnlyAfterEveryTaskEnded) {
    TaskGroup group;
    std::atomic<int> finished{0};
    group.spawn([] { throw IoError("первая"); });
    group.spawn([&] {
        std::this_thread::sleep_for(150ms);
        ++finished;
        throw ArgumentError("вторая");
    });
    group.spawn([&] {
        std::this_thread::sleep_for(50ms);
        ++finished;
    });
    try {
        group.wait();
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "первая");
    }
    EXPECT_EQ(finished.load(), 2);
    // The error was handed over once; the group is ready for another round.
    group.spawn([&] { ++finished; });
    EXPECT_NO_THROW(group.wait());
    EXPECT_EQ(finished.load(), 3);
}

TEST(TaskGroup, TasksSpawnedByTasksAreWaitedForToo) {
    std::atomic<int> done{0};
    {
        TaskGroup group;
        group.spawn([&] {
            for (int i = 0; i < 5; ++i)
                group.spawn([&] {
                    std::this_thread::sleep_for(20ms);
                    ++done;
                });
        });
        group.wait();
        EXPECT_EQ(done.load(), 5);
        // The destructor waits for work never waited on.
        group.spawn([&] {
            std::this_thread::sleep_for(30ms);
            ++done;
        });
    }
    EXPECT_EQ(done.load(), 6);
}

TEST(Event, TimedWaits) {
    Event ev;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ev.wait_for(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    for (double odd : {0.0, -1.0, std::nan("")}) {
        EXPECT_FALSE(ev.wait_for(std::chrono::duration<double>(odd))) << odd;
    }

    // Woken by another thread long before the time-out; a far-off deadline must not overflow.
    for (double timeout : {10.0, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(timeout);
        ev.clear();
        std::thread setter([&] {
            std::this_thread::sleep_for(20ms);
            ev.set();
        });
        EXPECT_TRUE(ev.wait_for(std::chrono::duration<double>(timeout)));
        setter.join();
    }
    EXPECT_TRUE(ev.is_set());
    EXPECT_TRUE(ev.wait_for(0s));
    ev.clear();
    EXPECT_FALSE(ev.is_set());
}

TEST(StartThread, NamesTheThread) {
    std::string seen;
    char system_name[32] = {};
    start_thread("auto-rescan-and-more", [&] {
        seen = current_thread_name();
#ifdef __linux__
        pthread_getname_np(pthread_self(), system_name, sizeof system_name);
#endif
    }).join();
    EXPECT_EQ(seen, "auto-rescan-and-more");
#ifdef __linux__
    EXPECT_STREQ(system_name, "auto-rescan-and");  // the system keeps 15 bytes
#endif
    EXPECT_EQ(current_thread_name(), "");
}

}  // namespace
}  // namespace larkway
