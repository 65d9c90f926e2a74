// The three files of general use in the app folder: the settings, the cache of the last
// check results and the record of the running connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/models.h"

namespace larkway::state {

// The fourteen settings with their defaults, in the order they are written.
inline const Json DEFAULT_SETTINGS = {
    {"mode", "tun"},
    {"top", 8},
    {"auto_rescan", false},
    {"connect_on_start", false},
    {"hint_shown", false},
    {"interval", "30m"},
    {"prefer", ""},
    {"exclude", ""},
    {"location", ""},
    {"discover", true},
    {"last_scan", Json::object()},
    {"kill_switch", true},
    {"double_hop", false},
    {"tun_default_applied", true},
};

// The defaults overlaid with settings.json (keys it holds beyond the defaults are kept).
// A file without "tun_default_applied" is switched to TUN once and saved at once. Where
// TUN is unsupported the returned map says "proxy", without saving that. A missing or
// unreadable file gives the defaults and writes nothing. A damaged one (not JSON, not an
// object, nested too deep) gives the defaults too, but is first moved aside to
// DAMAGED_SUFFIX, so the next save cannot destroy what the user had; `notice` then
// receives the warning for the user (once: the file is no longer there). A failed
// migration write throws, like every write.
Json load_settings();
// The same with the system's TUN support given, so both rules can be exercised anywhere.
Json load_settings(bool tun_supported, std::string* notice = nullptr);

// Appended to the name of a damaged settings file kept for the user.
inline constexpr const char* DAMAGED_SUFFIX = ".bad";

// Writes the whole map to settings.json (two-space indentation, non-ASCII as itself).
void save_settings(const Json& settings);

// The settings' read-modify-write: under the settings lock (a lock file beside settings.json,
// held against other threads and other processes), reads the file afresh as it stands (its
// own mode, whatever this system supports), lets `change` change the map and saves it.
// Returns the saved map. A change made by another process in between is never lost.
Json update_settings(const std::function<void(Json&)>& change, std::string* notice = nullptr);

struct LoadedResults {
    std::vector<Result> results;
    double saved_at = 0.0;
};

// Writes results.json on one line with the current time as "saved_at".
void save_results(const std::vector<Result>& results);

// The cached results in their saved order and the time they were saved. A missing,
// unreadable or invalid file, or one that is not a JSON object, gives nothing and 0.0;
// entries that are not objects or lack a required field are skipped, the rest kept.
LoadedResults load_results();

// The record of the running connection in run/session.json (two-space indentation).
void save_session(const Json& record);
// An empty object when the file is missing, unreadable, invalid or not an object.
Json load_session();
// Deletes the session file; a missing one is fine. Throws IoError when it cannot go.
void clear_session();

}  // namespace larkway::state
