// The one record of the application's state that every front end draws from: the controller
// publishes a new one after each batch of changes, and the window, the tray, the local API
// and the CLI render it. Typed here, but for the last scan's summary, which is passed on as the
// settings file stores it; JSON only at the edges (the page, the API).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection/connector.h"
#include "core/interval.h"
#include "core/json_text.h"
#include "probing/locations.h"

namespace larkway::app {

// A country as the page names it: its code (empty for the automatic choice) and its name.
struct Country {
    std::string code, name;
    bool operator==(const Country&) const = default;
    Json to_json() const { return Json{{"code", code}, {"name", name}}; }
};

// The saved second-hop profile as the page names it.
struct SecondHopLabel {
    std::string label, kind;
    bool operator==(const SecondHopLabel&) const = default;
    Json to_json() const { return Json{{"label", label}, {"kind", kind}}; }
};

struct AppState {
    std::string busy;  // the running job's label or stage, else a background rescan's
    std::string note;  // the last notification
    long long note_id = 0;
    bool job_running = false;
    bool closing = false;  // quitting: no new work is taken

    // The connection as the connector saw it at the last look.
    connection::Status status;
    // The running pool's exit country; none when not connected.
    std::optional<Country> current;

    Mode mode = Mode::proxy;  // the user's choice, not the running session's mode
    bool tun_supported = false;
    std::string tun_unavailable;  // why not, when the system can tell
    std::string location;         // the selected country code; empty for the automatic choice
    std::size_t alive = 0;
    std::vector<probing::Location> locations;
    double scanned_at = 0.0;
    bool auto_rescan = false;  // running now
    Interval interval;
    bool autostart = false;
    bool connect_on_start = false;
    bool discover = true;
    bool kill_switch = true;
    bool double_hop = false;
    std::optional<SecondHopLabel> second_hop;  // the saved profile; none without one
    bool second_hop_skipped = false;
    Json last_scan = nullptr;
    bool engine_missing = false;                // the engine is not installed (or failed its check)
    std::string engine_error;                   // while it is missing: why its last install failed
    int proxy_port = connection::DEFAULT_PORT;  // where this controller's connections listen

    bool connected() const { return status.running; }
    bool blocked() const { return status.blocked(); }
    // A running proxy-mode session that leaves the system proxy alone.
    bool browser_only() const { return status.running && status.session->browser_only(); }

    // Whether anything a front end could show changed: the controller tells its listeners
    // only then.
    bool operator==(const AppState&) const = default;

    // The snapshot record the page renders, keys in their fixed order.
    Json to_json() const;
    // The status line of the tray's tooltip and menu.
    std::string title() const;
};

}  // namespace larkway::app
