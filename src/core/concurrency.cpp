#include "core/concurrency.h"

#include "core/logs.h"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace larkway {
namespace {
thread_local std::string t_thread_name;
}

const std::string& current_thread_name() {
    return t_thread_name;
}

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        t_thread_name = name;
#if defined(__linux__)
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
        pthread_setname_np(name.c_str());
#endif
        try {
            body();
        } catch (...) {
            logs::report_thread_error(name, std::current_exception());
        }
    });
}

TaskGroup::~TaskGroup() {
    join_all();
}

void TaskGroup::spawn(std::function<void()> task) {
    std::string parent = t_thread_name;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, parent, task = std::move(task)] {
        t_thread_name = parent;
        try {
            task();
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!first_error_) first_error_ = std::current_exception();
        }
    });
}

// A task may spawn further tasks into its own group, so joining repeats until no thread
// is left.
void TaskGroup::join_all() {
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(threads_);
        }
        if (batch.empty()) return;
        for (auto& t : batch)
            if (t.joinable()) t.join();
    }
}

void TaskGroup::wait() {
    join_all();
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        error = first_error_;
        first_error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool Event::wait_for(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(mutex_);
    double seconds = timeout.count();
    if (!(seconds > 0)) return flag_;  // zero, negative and NaN: just look
    // Far-off deadlines would overflow the clock's arithmetic; they mean "no time-out".
    if (seconds > 1e9) {
        cv_.wait(lock, [this] { return flag_; });
        return true;
    }
    auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    return cv_.wait_for(lock, span, [this] { return flag_; });
}

void Event::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return flag_; });
}

}  // namespace larkway
