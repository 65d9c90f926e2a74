#include "core/concurrency.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/errors.h"
#include "wait_until.h"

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

// The controller's queue, case by case: what runs, in which order, at a stop and in between.
// Each case drives one queue and writes what ran into a trace; the periodic look writes "tick".
TEST(TaskQueue, RunsTasksInOrderDrainsAtStopAndLooksPeriodically) {
    struct Trace {
        std::mutex mutex;
        std::vector<std::string> entries;
        void add(const std::string& entry) {
            std::lock_guard lock(mutex);
            entries.push_back(entry);
        }
        std::size_t count(const std::string& entry) {
            std::lock_guard lock(mutex);
            return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
        }
    };
    struct Case {
        const char* name;
        double idle_every;  // 0: no periodic look
        // Drives the queue; the queue is stopped (and so drained) after it returns.
        std::function<void(TaskQueue&, Trace&)> drive;
        std::vector<std::string> expected;
    };
    // Holds the queue's thread inside its first task until the case has queued what it needs,
    // so the order of what follows does not depend on timing.
    auto hold = [](TaskQueue& queue, Event& release) {
        queue.post([&release] { release.wait(); });
    };
    const std::vector<Case> cases = {
        {"tasks run one at a time in the order they were posted",
         0,
         [](TaskQueue& q, Trace& t) {
             for (const char* name : {"a", "b", "c"}) q.post([&t, name] { t.add(name); });
         },
         {"a", "b", "c"}},
        {"stop runs what is queued, and what those tasks post, then drops later posts",
         0,
         [&](TaskQueue& q, Trace& t) {
             Event release;
             hold(q, release);
             q.post([&q, &t] {
                 t.add("a");
                 q.post([&t] { t.add("posted by a"); });
             });
             q.post([&t] { t.add("b"); });
             Thread stopper = start_thread("stopper", [&q] { q.stop(); });
             // The stop is under way (it waits for the held task) before the hold ends.
             std::this_thread::yield();
             release.set();
             stopper.join();
             q.post([&t] { t.add("after stop"); });
         },
         {"a", "b", "posted by a"}},
        {"a task posted from inside a task runs after what was already queued",
         0,
         [&](TaskQueue& q, Trace& t) {
             Event release;
             hold(q, release);
             q.post([&q, &t] {
                 t.add("a");
                 q.post([&t] { t.add("posted by a"); });
             });
             q.post([&t] { t.add("b"); });
             release.set();
         },
         {"a", "b", "posted by a"}},
        {"an error escaping a task is logged and the next task runs",
         0,
         [](TaskQueue& q, Trace& t) {
             q.post([] { throw std::runtime_error("task failed"); });
             q.post([&t] { t.add("after the error"); });
         },
         {"after the error"}},
        {"a stop asked for from inside a task still runs what is queued",
         0,
         [&](TaskQueue& q, Trace& t) {
             Event release;
             hold(q, release);
             q.post([&q, &t] {
                 t.add("stopping");
                 q.stop();
             });
             q.post([&t] { t.add("queued before the stop"); });
             release.set();
             ASSERT_TRUE(larkway::test::wait_until(
                 [&] { return t.count("queued before the stop") > 0; }, 30));
         },
         {"stopping", "queued before the stop"}},
        {"the periodic look runs while nothing is posted",
         0.01,
         [](TaskQueue&, Trace& t) {
             ASSERT_TRUE(larkway::test::wait_until([&] { return t.count("tick") >= 3; }, 30));
         },
         {"tick", "tick", "tick"}},
        {"the periodic look runs also while tasks keep coming",
         0.01,
         [](TaskQueue& q, Trace& t) {
             // Each task posts the next until the look has run three times: a queue that
             // looked only when idle would never end this chain (the wait below fails).
             std::function<void()> next;
             std::atomic<bool> done{false};
             next = [&] {
                 if (t.count("tick") >= 3) {
                     done = true;
                     return;
                 }
                 q.post(next);
             };
             q.post(next);
             ASSERT_TRUE(larkway::test::wait_until([&] { return done.load(); }, 30));
         },
         {"tick", "tick", "tick"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trace trace;
        {
            TaskQueue queue(
                "queue-test",
                [&trace] {
                    if (trace.count("tick") < 3) trace.add("tick");
                },
                c.idle_every);
            c.drive(queue, trace);
            queue.stop();
        }
        EXPECT_EQ(trace.entries, c.expected);
    }
}

}  // namespace
}  // namespace larkway
