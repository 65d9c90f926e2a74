#include "core/concurrency.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "core/logs.h"
#include "core/thread_native.h"

namespace larkway {
namespace {

// The calling thread's name, owned by its Start for the whole of its body. A plain pointer:
// MinGW's emulated thread-local storage frees a thread's variables before the destructors of
// thread_local objects run, so one with a destructor (a std::string) would be destroyed on
// freed memory at every thread's end on Windows.
thread_local const std::string* t_thread_name = nullptr;
const std::string no_name;

struct Start {
    std::string name;
    std::function<void()> body;
};

// Runs on the new thread; owns its Start.
void run_started(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    t_thread_name = &start->name;
    native::set_current_name(start->name);
    try {
        start->body();
    } catch (...) {
        logs::report_thread_error(start->name, std::current_exception());
    }
    t_thread_name = nullptr;
}

// The standard heap keeps the greatest element in front, so ordering by "later" puts the earliest
// task there. Equal times fall back to the posting number: of two tasks due at the same moment,
// order 3 comes before order 4.
bool later(const auto& a, const auto& b) {
    return a.when != b.when ? a.when > b.when : a.order > b.order;
}

}  // namespace

const std::string& current_thread_name() {
    return t_thread_name ? *t_thread_name : no_name;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) join();
        handle_ = std::exchange(other.handle_, 0);
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) join();
}

void Thread::join() {
    if (!joinable_) return;
    joinable_ = false;
    native::join(handle_);
}

Thread start_thread(std::string name, std::function<void()> body, std::size_t stack_size) {
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    Thread thread;
    int error = native::create(run_started, start.get(), stack_size, thread.handle_);
    // On failure joinable_ is still false and start still owns its data, so unwinding frees it and
    // joins nothing.
    if (error != 0) throw std::system_error(error, std::generic_category(), "поток не создан");
    start.release();  // the thread owns it now
    thread.joinable_ = true;
    return thread;
}

// Calls join_all rather than wait, since a destructor must not rethrow; an error nobody waited for
// is dropped.
TaskGroup::~TaskGroup() {
    join_all();
}

void TaskGroup::spawn(std::function<void()> task) {
    std::string parent = current_thread_name();
    auto run = [this, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!first_error_) first_error_ = std::current_exception();
        }
    };
    Thread thread = start_thread(parent, std::move(run), stack_size_);
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
}

// A task may spawn further tasks into its own group, so joining repeats until no thread
// is left.
void TaskGroup::join_all() {
    for (;;) {
        // The threads are joined without mutex_, because a task needs it to spawn or to store its
        // error. A task adds its children before it ends, so the next round finds them.
        std::vector<Thread> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(threads_);
        }
        if (batch.empty()) return;
        for (auto& t : batch) t.join();
    }
}

void TaskGroup::wait() {
    join_all();
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        // Taken out, so that the group can be used again and a later wait reports only newer
        // errors.
        error = first_error_;
        first_error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

// A limit of 0 becomes 1, as without a worker posted tasks would never run and the destructor
// would wait for them forever.
WorkerPool::WorkerPool(std::size_t max_workers, std::string name, std::size_t stack_size)
    : max_workers_(std::max<std::size_t>(1, max_workers)),
      name_(std::move(name)),
      stack_size_(stack_size) {}

WorkerPool::~WorkerPool() {
    wait_idle();
    std::vector<Thread> workers;
    {
        // Set under the lock, so no worker can check stopping_ and then fall asleep past the
        // notification. The workers are moved out because they need mutex_ to finish while this
        // thread joins them.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        workers.swap(workers_);
    }
    wake_.notify_all();
    timer_.notify_all();
    for (auto& w : workers) w.join();
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
        grow_if_needed();
    }
    wake_.notify_one();
}

void WorkerPool::run_scheduled_now() {
    {
        std::lock_guard lock(mutex_);
        // A heap is only partly ordered, so the list is sorted to queue tasks by due time, then
        // posting order: (5 s, #2), (3 s, #7), (5 s, #1) are queued as #7, #1, #2.
        std::sort(timed_.begin(), timed_.end(),
                  [](const Timed& a, const Timed& b) { return later(b, a); });
        for (Timed& t : timed_) ready_.push_back(std::move(t.task));
        timed_.clear();
        grow_if_needed();
    }
    wake_.notify_all();
    timer_.notify_all();
}

void WorkerPool::post_at(Clock::time_point when, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // The timekeeper sleeps until the front entry's time. If that is 10 s away, a task due in
        // 4 s must wake it to sleep anew, while one due in 12 s need not.
        bool earliest = timed_.empty() || when < timed_.front().when;
        timed_.push_back(Timed{when, next_order_++, std::move(task)});
        std::push_heap(timed_.begin(), timed_.end(),
                       [](const Timed& a, const Timed& b) { return later(a, b); });
        grow_if_needed();
        if (timekeeper_) {
            if (earliest) timer_.notify_one();
            return;
        }
    }
    wake_.notify_one();  // an idle worker becomes the timekeeper
}

// A queued task needs an idle worker of its own, and scheduled tasks need one idle worker
// that sleeps until the first of them is due.
void WorkerPool::grow_if_needed() {
    bool short_of_workers =
        ready_.size() > idle_workers_ || (!timed_.empty() && idle_workers_ == 0);
    if (!short_of_workers || workers_.size() >= max_workers_) return;
    // A worker that cannot be made leaves the work to the ones there are (at least one, or
    // the error reaches the poster).
    try {
        // The new worker first has to take mutex_, held here, so idle_workers_ already counts it
        // when it takes a task and subtracts itself.
        workers_.push_back(start_thread(
            name_, [this] { work(); }, stack_size_));
    } catch (const std::system_error&) {
        if (workers_.empty()) throw;
    }
    peak_ = std::max(peak_, workers_.size());
    ++idle_workers_;  // it counts as idle until it takes a task
}

// Idle workers wait for queued tasks; one of them, the timekeeper, also waits for the first
// scheduled task to fall due, so hundreds of scheduled tasks wake one thread at a time.
void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto now = Clock::now();
        while (!timed_.empty() && timed_.front().when <= now) {
            std::pop_heap(timed_.begin(), timed_.end(),
                          [](const Timed& a, const Timed& b) { return later(a, b); });
            ready_.push_back(std::move(timed_.back().task));
            timed_.pop_back();
        }
        if (!ready_.empty()) {
            std::function<void()> task = std::move(ready_.front());
            ready_.pop_front();
            --idle_workers_;
            ++busy_;
            grow_if_needed();
            // Others take the rest, and one of them keeps the time of what is scheduled.
            bool wake_another = !ready_.empty() || (!timed_.empty() && !timekeeper_);
            lock.unlock();
            if (wake_another) wake_.notify_one();
            try {
                task();
            } catch (...) {
                logs::report_thread_error(name_, std::current_exception());
            }
            task = nullptr;  // whatever it holds goes before the pool counts it done
            lock.lock();
            --busy_;
            ++idle_workers_;
            // Scheduled tasks pass through ready_ too, so the pool can only become idle when a
            // task ends, and this is the one place that tells wait_idle.
            if (busy_ == 0 && ready_.empty() && timed_.empty()) idle_.notify_all();
            continue;
        }
        if (stopping_) return;
        if (!timed_.empty() && !timekeeper_) {
            timekeeper_ = true;
            // A copy: the list may grow, and move its entries, while this worker sleeps.
            const Clock::time_point first = timed_.front().when;
            timer_.wait_until(lock, first);
            timekeeper_ = false;
        } else {
            wake_.wait(lock);
        }
    }
}

// Must not be called from one of the pool's own tasks: that task counts in busy_, so the wait
// would not end. Tasks scheduled far ahead hold it up until they have run.
void WorkerPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0 && ready_.empty() && timed_.empty(); });
}

std::size_t WorkerPool::peak_workers() const {
    std::lock_guard lock(mutex_);
    return peak_;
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

TaskQueue::TaskQueue(std::string name, std::function<void()> on_idle, double idle_every)
    : on_idle_(std::move(on_idle)), idle_every_(idle_every) {
    thread_ = start_thread(std::move(name), [this] { run(); });
}

TaskQueue::~TaskQueue() {
    stop();
}

void TaskQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Asked from inside a task, the queue's own loop drains what is queued and ends; the
    // thread is joined by a later stop from outside (the destructor's at the latest).
    if (on_queue_thread()) return;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    stopped_ = true;
    tasks_.clear();
}

void TaskQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool TaskQueue::on_queue_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == id_;
}

void TaskQueue::run() {
    using Clock = std::chrono::steady_clock;
    {
        std::lock_guard lock(mutex_);
        id_ = std::this_thread::get_id();
    }
    const bool idling = on_idle_ && idle_every_ > 0;
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle_every_));
    auto next_idle = Clock::now() + every;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (idling)
            wake_.wait_until(lock, next_idle, [this] { return stopping_ || !tasks_.empty(); });
        else
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty() && stopping_) {
            stopped_ = true;
            return;
        }
        std::function<void()> task;
        if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        const bool stopping = stopping_;
        lock.unlock();
        auto guarded = [](const std::function<void()>& work) {
            try {
                work();
            } catch (...) {
                logs::report_thread_error(current_thread_name(), std::current_exception());
            }
        };
        if (task) guarded(task);
        if (idling && Clock::now() >= next_idle && !stopping) {
            guarded(on_idle_);
            next_idle = Clock::now() + every;
        }
        lock.lock();
    }
}

bool stopped_within(const std::stop_token& stop, std::chrono::duration<double> duration) {
    if (stop.stop_requested()) return true;
    if (!(duration.count() > 0)) return false;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // 1e9 seconds are 1e18 nanoseconds, which fit in 64 bits (up to about 9.2e18); a longer
    // duration could overflow.
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min(duration, std::chrono::duration<double>(1e9)));
    // Nothing notifies wake; the stop token itself interrupts the wait. The predicate is
    // constantly false, so wait_for returns false either way and the second check gives the
    // answer.
    return wake.wait_for(lock, stop, span, [] { return false; }) || stop.stop_requested();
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

// Calls beyond the count are ignored, as count_ is unsigned and would wrap. Notifying under the
// lock keeps a waiter from returning, and perhaps destroying the object, before the notification
// is finished.
void Countdown::done() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
}

void Countdown::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
}

int limit_heap_arenas(const char* user_setting) {
#if defined(__GLIBC__)
    if (user_setting && *user_setting) return 0;
    return mallopt(M_ARENA_MAX, HEAP_ARENAS) == 1 ? HEAP_ARENAS : 0;
#else
    (void)user_setting;
    return 0;
#endif
}

int limit_heap_arenas() {
    return limit_heap_arenas(std::getenv("MALLOC_ARENA_MAX"));
}

}  // namespace larkway
