#include "core/concurrency.h"

#include "core/logs.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace larkway {
namespace {
thread_local std::string t_thread_name;
}

const std::string& current_thread_name() { return t_thread_name; }

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        t_thread_name = name;
#ifdef __linux__
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
        try {
            body();
        } catch (...) {
            logs::report_thread_error(name, std::current_exception());
        }
    });
}

TaskGroup::~TaskGroup() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void TaskGroup::spawn(std::function<void()> task) {
    std::string parent = t_thread_name;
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

void TaskGroup::wait() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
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
    return cv_.wait_for(lock, timeout, [this] { return flag_; });
}

void Event::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return flag_; });
}

}  // namespace larkway
