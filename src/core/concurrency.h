// Threads for the stages that the application runs concurrently: one way to start a thread
// (named, with a stack size, an escaping error logged instead of ending the process), a
// group of tasks waited for as a whole, a pool of workers that also runs tasks at a later
// time without a thread waiting for it, and a wake-up event with timed waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace larkway {

// The stack of threads of which hundreds may run at once (node checks, list downloads):
// plenty for our frames, a sixteenth of the usual 8 MB. Sanitizers need far deeper frames.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t SMALL_STACK = 4u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::size_t SMALL_STACK = 4u << 20;
#else
inline constexpr std::size_t SMALL_STACK = 512u << 10;
#endif
#else
inline constexpr std::size_t SMALL_STACK = 512u << 10;
#endif

// Heap arenas, the C library's (glibc gives every thread that meets a busy arena one more,
// up to eight a core, and a scan's hundreds of check threads kept dozens of half-used ones:
// about a fifth of the program's peak memory). Called first thing in main: the arenas are
// limited to HEAP_ARENAS unless the environment asks otherwise (MALLOC_ARENA_MAX). The limit
// set, or 0 where it was left alone (another C library, or the user's own setting).
inline constexpr int HEAP_ARENAS = 2;
int limit_heap_arenas(const char* user_setting);
int limit_heap_arenas();

// A thread made by start_thread. Unlike std::thread, the destructor of a thread still
// running joins it instead of ending the process.
class Thread {
  public:
    Thread() noexcept = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;  // joins the thread it replaces
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool joinable() const noexcept { return joinable_; }
    void join();

  private:
    friend Thread start_thread(std::string, std::function<void()>, std::size_t);
    std::uintptr_t handle_ = 0;  // pthread_t, or the Windows thread HANDLE
    bool joinable_ = false;
};

// Starts `body` on a new thread named `name` (the system shows at most 15 bytes of it) with
// a stack of `stack_size` bytes (0: the system's default). An exception escaping `body` goes
// to the log's thread error hook. Throws std::system_error when no thread can be made.
Thread start_thread(std::string name, std::function<void()> body, std::size_t stack_size = 0);

// The name given to the calling thread by start_thread ("" for other threads).
const std::string& current_thread_name();

// Runs callables on threads of their own and waits for all of them; `wait` rethrows the
// first error once every task has ended. Tasks may spawn into their own group. The
// destructor waits too, so no task outlives the group. Each task's thread carries the
// spawning thread's name and gets `stack_size` bytes of stack (0: the system's default).
class TaskGroup {
  public:
    explicit TaskGroup(std::size_t stack_size = 0) : stack_size_(stack_size) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // Throws std::system_error when no thread can be made; the tasks already running go on.
    void spawn(std::function<void()> task);
    void wait();

  private:
    void join_all();

    std::size_t stack_size_;
    std::vector<Thread> threads_;
    std::mutex mutex_;
    std::exception_ptr first_error_;
};

// At most `max_workers` threads (made as work arrives, with `stack_size` bytes of stack)
// taking tasks in the order they were posted. A task can be posted for a later moment: until
// then it is an entry in a list, not a waiting thread. An error escaping a task goes to the
// log's thread error hook. The destructor waits until nothing is queued, scheduled or
// running, then ends the workers.
class WorkerPool {
  public:
    using Clock = std::chrono::steady_clock;

    WorkerPool(std::size_t max_workers, std::string name, std::size_t stack_size = SMALL_STACK);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    void post(std::function<void()> task);
    void post_at(Clock::time_point when, std::function<void()> task);
    // Every task posted for later becomes due now (the run is being stopped: the tasks look
    // at the stop and end at once instead of waiting out their time).
    void run_scheduled_now();

    // Blocks until nothing is queued, scheduled or running.
    void wait_idle();

    // The most workers that existed at once (for measurements).
    std::size_t peak_workers() const;

  private:
    struct Timed {
        Clock::time_point when;
        std::uint64_t order;
        std::function<void()> task;
    };
    void work();
    void grow_if_needed();  // with mutex_ held

    const std::size_t max_workers_;
    const std::string name_;
    const std::size_t stack_size_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;   // idle workers: a task is queued
    std::condition_variable timer_;  // the timekeeper: an earlier task was scheduled
    std::condition_variable idle_;   // wait_idle: everything is done
    std::deque<std::function<void()>> ready_;
    std::vector<Timed> timed_;  // a heap on (when, order)
    std::uint64_t next_order_ = 0;
    std::size_t busy_ = 0, idle_workers_ = 0, peak_ = 0;
    bool stopping_ = false;
    bool timekeeper_ = false;  // an idle worker waits for the first scheduled task
    std::vector<Thread> workers_;
};

// A flag that threads can wait on, with a time-out.
class Event {
  public:
    void set();
    void clear();
    bool is_set() const;
    // True when the event was set before the time-out; a time-out of zero or less only looks.
    bool wait_for(std::chrono::duration<double> timeout) const;
    void wait() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

// One thread of its own running posted tasks one at a time, in the order they were posted, and
// `on_idle` at least every `idle_every` seconds (also while tasks keep coming). An error
// escaping a task or `on_idle` is logged. The destructor runs what is queued, then ends the
// thread.
class TaskQueue {
  public:
    TaskQueue(std::string name, std::function<void()> on_idle = {}, double idle_every = 0);
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void post(std::function<void()> task);
    // Runs what is queued (and what those tasks post in turn), then ends the thread; later
    // posts are dropped. The queue itself stays valid, so tasks may still post while it drains.
    // Called from a task, it returns at once and the drain follows that task.
    void stop();
    // Whether the calling thread is the queue's.
    bool on_queue_thread() const;

  private:
    void run();

    std::function<void()> on_idle_;
    const double idle_every_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread::id id_;
    Thread thread_;
};

// Sleeps up to `duration`, ending early when a stop is asked for; true when it was (at once
// when it had been before).
bool stopped_within(const std::stop_token& stop, std::chrono::duration<double> duration);

// Counts down to zero once; waiters wake then.
class Countdown {
  public:
    explicit Countdown(std::size_t count) : count_(count) {}
    void done();
    void wait() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::size_t count_;
};

}  // namespace larkway
