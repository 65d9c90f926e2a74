// The lifecycle the health watch and the background rescans share: a loop on a thread of its
// own that the controller starts and stops, a stop request that reaches the work in progress
// (through the token), and a wake-up that cuts a wait short.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/concurrency.h"

namespace larkway::connection {

class BackgroundLoop {
  public:
    BackgroundLoop() = default;
    ~BackgroundLoop() { stop(); }
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;

    // True while the loop's thread runs.
    bool running() const { return thread_.joinable() && alive_.load(); }
    // Starts `body` on a thread named `name`, with a fresh stop request and no wake-up
    // pending; nothing when one is running already.
    void start(std::string name, std::function<void()> body);
    // Asks the body to end (its token says so, a wait returns) without waiting for it.
    void request_stop();
    // Asks, then waits for the thread to end. A check or run in progress ends at its own pace,
    // so nothing of it runs on after its owner is gone.
    void stop();
    // Cuts the current (or next) wait short.
    void wake() { wake_.set(); }

    // Waits up to `timeout` for a wake-up or a stop request, and takes the wake-up. True when
    // woken (or stopping) before the time-out.
    bool wait_for(std::chrono::duration<double> timeout);
    bool stop_requested() const { return token().stop_requested(); }
    // Of the current run (a stop request of the owner reaches work started outside the loop
    // too, until the next start).
    std::stop_token token() const;

  private:
    Thread thread_;
    std::atomic<bool> alive_{false};
    mutable std::mutex stop_mutex_;  // the source is replaced at each start
    std::stop_source stop_;
    larkway::Event wake_;
};

}  // namespace larkway::connection
