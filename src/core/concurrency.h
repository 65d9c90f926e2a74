// Threads for the stages that the application runs concurrently: a wrapper that names a
// thread and logs an escaping error instead of ending the process, a group of tasks that
// is waited for as a whole, and a wake-up event with timed waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkway {

// Starts `body` on a new thread named `name` (the system shows at most 15 bytes of it).
// An exception escaping `body` goes to the log's thread error hook.
std::thread start_thread(std::string name, std::function<void()> body);

// The name given to the calling thread by start_thread ("" for other threads).
const std::string& current_thread_name();

// Runs callables on threads of their own and waits for all of them; `wait` rethrows the
// first error once every task has ended. Tasks may spawn into their own group. The
// destructor waits too, so no task outlives the group.
class TaskGroup {
  public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    void spawn(std::function<void()> task);
    void wait();

  private:
    void join_all();

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::exception_ptr first_error_;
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

}  // namespace larkway
