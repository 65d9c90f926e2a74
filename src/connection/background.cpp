#include "connection/background.h"

namespace larkway::connection {

void send_event(const EventCb& callback, const std::string& kind, const std::string& message,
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
