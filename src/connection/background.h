// What the health watch and the background rescans share: a loop on a thread of its own that
// the controller starts and stops, and events sent to the controller, whose failures never
// end the loop.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/concurrency.h"
#include "core/logs.h"

namespace larkway::connection {

// What the verified connect, the health watch and the background rescans tell the controller,
// each with a message for the user.
enum class WatchEvent {
    checking,          // the re-check before connecting touched nodes
    country_fallback,  // the selected country has no working node: others are used
    retry,             // a pool failed, another is tried
    recovered,         // a dead connection was moved to fresh nodes (or a block ended)
    blocked,           // the kill switch took the port
    fallback,          // no node works and the connection was removed (kill switch off)
    scanning,          // a background run started
    done,              // a background run's scan finished
    reconnected,       // a background run moved the connection
    error,             // something failed
};

// The event's fixed English name ("country_fallback"), for logs and tests.
const char* event_name(WatchEvent kind);

using EventCb = std::function<void(WatchEvent kind, const std::string& message)>;

// Sends an event; an exception of the callback is logged as "обработчик события упал" and
// dropped.
void send_event(const EventCb& callback, WatchEvent kind, const std::string& message,
                const logs::Logger& log);

class BackgroundLoop {
  public:
    BackgroundLoop() = default;
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;

    // True while the loop's thread runs.
    bool running() const { return thread_.joinable() && alive_.load(); }
    // Starts `body` on a thread named `name`; nothing when one is running already.
    void start(std::string name, std::function<void()> body);
    // Waits for the thread to end: the owner has told its body to stop first. A check or run
    // in progress ends at its own pace, so nothing of it runs on after its owner is gone.
    void join();

  private:
    Thread thread_;
    std::atomic<bool> alive_{false};
};

}  // namespace larkway::connection
