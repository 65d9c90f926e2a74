#include "core/concurrency.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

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

// Hundreds of scheduled tasks, posted in random order while the timekeeper sleeps, run in the
// order of their moments, none early, on no more workers than allowed.
TEST(WorkerPool, ScheduledTasksRunInTimeOrderOnAFewWorkers) {
    using Clock = WorkerPool::Clock;
    constexpr int COUNT = 300;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> early{0};
    {
        WorkerPool pool(4, "timed");
        auto start = Clock::now();
        // The timekeeper goes to sleep for a late task first; the others, all earlier, arrive
        // while it sleeps and grow the list under it.
        pool.post_at(start + std::chrono::milliseconds(100 + 2 * COUNT), [&] {
            std::lock_guard lock(mutex);
            order.push_back(COUNT);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<int> slots(COUNT);
        for (int i = 0; i < COUNT; ++i) slots[i] = i;
        std::shuffle(slots.begin(), slots.end(), std::mt19937(7));
        for (int slot : slots) {
            auto when = start + std::chrono::milliseconds(100 + 2 * slot);
            pool.post_at(when, [&, slot, when] {
                if (Clock::now() < when) ++early;
                std::lock_guard lock(mutex);
                order.push_back(slot);
            });
        }
        pool.wait_idle();
        EXPECT_LE(pool.peak_workers(), 4u);
    }
    EXPECT_EQ(early.load(), 0);
    ASSERT_EQ(order.size(), static_cast<size_t>(COUNT + 1));
    // Due moments 2 ms apart on four workers: at most a neighbour's swap.
    int out_of_place = 0;
    for (int i = 1; i <= COUNT; ++i) out_of_place += order[i] < order[i - 1];
    EXPECT_LT(out_of_place, COUNT / 10);
}

// Queued tasks get a worker each up to the limit, and no more.
TEST(WorkerPool, GrowsToItsLimitAndNoFurther) {
    std::atomic<int> running{0}, most{0}, done{0};
    Event release;
    {
        WorkerPool pool(8, "grow");
        for (int i = 0; i < 20; ++i) {
            pool.post([&] {
                int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                release.wait_for(std::chrono::seconds(5));
                --running;
                ++done;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(most.load(), 8);
        release.set();
        pool.wait_idle();
        EXPECT_EQ(pool.peak_workers(), 8u);
    }
    EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace larkway
