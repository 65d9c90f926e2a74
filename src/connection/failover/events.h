// What the verified connect, the health watch and the background rescans tell the controller:
// a kind and the values it needs. The controller words them for the user.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/logs.h"

namespace larkway::connection {

enum class WatchEvent {
    checking,          // the re-check before connecting touched nodes
    country_fallback,  // the selected country has no working node: others are used (country)
    retry,             // a pool failed, another is tried (reason)
    recovered,         // a dead connection was moved to fresh nodes (endpoint), or a block ended
    blocked,           // the kill switch took the port
    fallback,          // no node works and the connection was removed (kill switch off)
    scanning,          // a background run started (quick)
    done,              // a background run's scan finished (alive, total)
    reconnected,       // a background run moved the connection (endpoint, or country)
    error,             // something failed (reason, error)
};

// Why a pool was given up (retry), or what failed (error).
enum class EventReason {
    none,
    engine_refused,   // retry: the engine did not take the pool's nodes
    second_hop_down,  // retry: the second tunnel did not come up through the pool
    no_traffic,       // retry: no node of the pool carried traffic
    block_ended,      // recovered: the block was lifted
    no_rights,        // error: the connection could not be removed without administrator rights
    block_failed,     // error: the kill switch could not take the port (error)
    check_failed,     // error: a check or run failed unexpectedly (error)
};

struct FailoverEvent {
    WatchEvent kind = WatchEvent::error;
    EventReason reason = EventReason::none;
    std::string endpoint;              // the pool's first node
    std::string country;               // the country without working nodes
    bool quick = false;                // scanning: a quick re-test rather than a full scan
    std::size_t alive = 0, total = 0;  // done: the scan's counts
    std::string error;                 // the error's own words

    static FailoverEvent of(WatchEvent kind, EventReason reason = EventReason::none) {
        FailoverEvent event;
        event.kind = kind;
        event.reason = reason;
        return event;
    }
    FailoverEvent& with_endpoint(std::string value) {
        endpoint = std::move(value);
        return *this;
    }
    FailoverEvent& with_country(std::string value) {
        country = std::move(value);
        return *this;
    }
    FailoverEvent& with_error(std::string value) {
        error = std::move(value);
        return *this;
    }
    FailoverEvent& with_counts(std::size_t alive_nodes, std::size_t all_nodes) {
        alive = alive_nodes;
        total = all_nodes;
        return *this;
    }
    FailoverEvent& with_quick(bool value) {
        quick = value;
        return *this;
    }

    bool operator==(const FailoverEvent&) const = default;
};

// The event's fixed English name ("country_fallback"), for logs and tests.
const char* event_name(WatchEvent kind);
const char* reason_name(EventReason reason);

using EventCb = std::function<void(const FailoverEvent& event)>;

// Sends an event; an exception of the callback is logged as "обработчик события упал" and
// dropped.
void send_event(const EventCb& callback, const FailoverEvent& event, const logs::Logger& log);

}  // namespace larkway::connection
