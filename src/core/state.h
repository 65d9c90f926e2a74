// The three files of general use in the app folder: the settings, the cache of the last
// check results and the record of the running connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interval.h"
#include "core/json_text.h"
#include "core/mode.h"
#include "core/models.h"

namespace larkway::state {

// Country codes in upper case, in the order given: the preferred and the excluded countries.
// The file holds them as comma-separated text ("de, nl").
using CountryList = std::vector<std::string>;
// "de, nl,,fr" -> {"DE", "NL", "FR"}.
CountryList country_list(std::string_view text);
// {"DE", "NL"} -> "DE,NL".
std::string country_list_text(const CountryList& codes);

// The settings: each with its kind and its default, in the order they are written. The one
// table both the typed record and the file's defaults come from.
#define LARKWAY_SETTINGS(X)            \
    X(Mode, mode, Mode::tun)           \
    X(int, top, 8)                     \
    X(bool, auto_rescan, false)        \
    X(bool, connect_on_start, false)   \
    X(bool, hint_shown, false)         \
    X(Interval, interval, {})          \
    X(CountryList, prefer, {})         \
    X(CountryList, exclude, {})        \
    X(std::string, location, "")       \
    X(bool, discover, true)            \
    X(Json, last_scan, Json::object()) \
    X(bool, kill_switch, true)         \
    X(bool, double_hop, false)         \
    X(bool, tun_default_applied, true)

// The settings as the program uses them. The file holds more when the user or another build
// put keys there; those stay in the file (every save is a read-modify-write of it).
struct Settings {
#define LARKWAY_SETTING_FIELD(type, name, fallback) type name = fallback;
    LARKWAY_SETTINGS(LARKWAY_SETTING_FIELD)
#undef LARKWAY_SETTING_FIELD

    // From the map load_settings gives; a value of the wrong kind takes the default.
    static Settings from_json(const Json& map);
    // Every setting under its name, in the file's order and form (a country list written as
    // its codes joined by commas).
    Json to_json() const;
};

// A change of some settings: each field that holds a value replaces that setting; the rest of
// the file (other settings, keys of other builds) stays as it is, text forms included.
struct SettingsUpdate {
#define LARKWAY_SETTING_CHANGE(type, name, fallback) std::optional<type> name = std::nullopt;
    LARKWAY_SETTINGS(LARKWAY_SETTING_CHANGE)
#undef LARKWAY_SETTING_CHANGE

    // Writes the fields that hold a value into a settings map, in the file's form.
    void apply_to(Json& map) const;
};

// The defaults as a map, in the order they are written.
inline const Json DEFAULT_SETTINGS = Settings{}.to_json();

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
// The same for a typed change.
Json update_settings(const SettingsUpdate& update, std::string* notice = nullptr);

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

// What this program did to the system proxy (run/system_proxy.json, two-space indentation):
// kept from before the proxy is pointed at the engine until the user's own setting is back.
void save_proxy_claim(const Json& claim);
// An empty object when there is none (or the file is damaged).
Json load_proxy_claim();
void clear_proxy_claim();

}  // namespace larkway::state
