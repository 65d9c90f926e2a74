#include "connection/failover/events.h"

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

const char* reason_name(EventReason reason) {
    switch (reason) {
        case EventReason::none:
            return "none";
        case EventReason::engine_refused:
            return "engine_refused";
        case EventReason::second_hop_down:
            return "second_hop_down";
        case EventReason::no_traffic:
            return "no_traffic";
        case EventReason::block_ended:
            return "block_ended";
        case EventReason::no_rights:
            return "no_rights";
        case EventReason::block_failed:
            return "block_failed";
        case EventReason::check_failed:
            return "check_failed";
    }
    return "?";
}

void send_event(const EventCb& callback, const FailoverEvent& event, const logs::Logger& log) {
    if (!callback) return;
    try {
        callback(event);
    } catch (...) {
        log.exception("обработчик события упал");
    }
}

}  // namespace larkway::connection
