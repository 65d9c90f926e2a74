#include "connection/background.h"

namespace larkway::connection {

const char* event_name(WatchEvent kind) {
    switch (kind) {
        case WatchEvent::checking:
            return "checking";
        case WatchEvent::country_fallback:
            return "country_fallback";
        case WatchEvent::retry:
            return "retry";
        case WatchEvent::recovered:
            return "recovered";
        case WatchEvent::blocked:
            return "blocked";
        case WatchEvent::fallback:
            return "fallback";
        case WatchEvent::scanning:
            return "scanning";
        case WatchEvent::done:
            return "done";
        case WatchEvent::reconnected:
            return "reconnected";
        case WatchEvent::error:
            return "error";
    }
    return "?";
}

void send_event(const EventCb& callback, WatchEvent kind, const std::string& message,
                const logs::Logger& log) {
    if (!callback) return;
    try {
        callback(kind, message);
    } catch (...) {
        log.exception("обработчик события упал");
    }
}

void BackgroundLoop::start(std::string name, std::function<void()> body) {
    if (running()) return;
    if (thread_.joinable()) thread_.join();
    alive_ = true;
    thread_ = start_thread(std::move(name), [this, body = std::move(body)] {
        body();
        alive_ = false;
    });
}

void BackgroundLoop::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace larkway::connection
