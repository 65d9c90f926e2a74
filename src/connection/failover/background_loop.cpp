#include "connection/failover/background_loop.h"

namespace larkway::connection {

void BackgroundLoop::start(std::string name, std::function<void()> body) {
    if (running()) return;
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(stop_mutex_);
        stop_ = std::stop_source();
    }
    wake_.clear();
    alive_ = true;
    thread_ = start_thread(std::move(name), [this, body = std::move(body)] {
        body();
        alive_ = false;
    });
}

void BackgroundLoop::request_stop() {
    {
        std::lock_guard lock(stop_mutex_);
        stop_.request_stop();
    }
    wake_.set();
}

void BackgroundLoop::stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

bool BackgroundLoop::wait_for(std::chrono::duration<double> timeout) {
    const bool woken = wake_.wait_for(timeout);
    wake_.clear();
    return woken || stop_requested();
}

std::stop_token BackgroundLoop::token() const {
    std::lock_guard lock(stop_mutex_);
    return stop_.get_token();
}

}  // namespace larkway::connection
