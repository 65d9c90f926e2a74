#include "core/state.h"
#include "core/clock.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "core/errors.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/text.h"

namespace larkway::state {
namespace {

namespace fs = std::filesystem;

// A file read and parsed as a JSON object; nothing when it is missing, unreadable, not
// valid JSON (a half-written file included) or valid JSON of another shape.
std::optional<Json> object_of(std::string text) {
    Json value = json_text::parse_or_discarded(files::strip_bom(std::move(text)));
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::optional<Json> read_object(const fs::path& path) {
    std::optional<std::string> text = files::read(path);
    if (!text) return std::nullopt;
    return object_of(std::move(*text));
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Moves a damaged settings file aside and says so in the log; the text for the user, or
// nothing when even the move failed (the file then stays where it is, and is reported
// again at the next load).
std::optional<std::string> keep_damaged(const fs::path& path) {
    fs::path kept = path;
    kept += DAMAGED_SUFFIX;
    std::error_code ec;
    fs::rename(path, kept, ec);
    const auto& log = logs::get("state");
    if (ec) {
        log.warning("файл настроек " + files::path_text(path) +
                    " повреждён и не отложен: " + ec.message());
        return std::nullopt;
    }
    log.warning("файл настроек повреждён, он сохранён как " + files::path_text(kept) +
                "; настройки сброшены к исходным");
    return "Файл настроек был повреждён: он сохранён как " + files::path_text(kept) +
           ", настройки сброшены к исходным.";
}

// Whether a stored value has the kind of its setting's default: a positive whole number for
// "top", "proxy" or "tun" for "mode", an object (or null) for "last_scan".
bool usable_setting(const std::string& key, const Json& value) {
    const Json& fallback = DEFAULT_SETTINGS.at(key);
    if (key == "mode") return value.is_string() && parse_mode(value.get<std::string>());
    if (fallback.is_boolean()) return value.is_boolean();
    if (fallback.is_number_integer())
        return value.is_number_integer() && value.get<long long>() > 0;
    if (fallback.is_string()) return value.is_string();
    if (fallback.is_object()) return value.is_object() || value.is_null();
    return true;
}

void write_object(const fs::path& path, const std::string& text) {
    paths::ensure_dirs();
    files::write_atomic(path, text);
}

}  // namespace

namespace {

template <typename T>
void read_setting(const Json& map, const char* key, T& field) {
    auto it = map.find(key);
    if (it == map.end()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) field = it->get<bool>();
    } else if constexpr (std::is_same_v<T, int>) {
        if (it->is_number_integer() && it->get<long long>() > 0 &&
            it->get<long long>() <= 1'000'000)
            field = it->get<int>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) field = it->get<std::string>();
    } else if constexpr (std::is_same_v<T, Interval>) {
        if (it->is_string()) field = Interval::parse_or_default(it->get<std::string>());
    } else if constexpr (std::is_same_v<T, CountryList>) {
        if (it->is_string()) field = country_list(it->get<std::string>());
    } else if constexpr (std::is_same_v<T, Mode>) {
        if (it->is_string()) field = parse_mode(it->get<std::string>()).value_or(field);
    } else {
        field = *it;
    }
}

// A setting's value as the file holds it.
template <typename T>
Json stored(const T& value) {
    if constexpr (std::is_same_v<T, Mode>)
        return mode_text(value);
    else if constexpr (std::is_same_v<T, Interval>)
        return value.text;
    else if constexpr (std::is_same_v<T, CountryList>)
        return country_list_text(value);
    else
        return value;
}

}  // namespace

CountryList country_list(std::string_view text) {
    CountryList codes;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = text::trim(text.substr(start, comma - start));
        if (!piece.empty()) codes.push_back(text::upper(piece));
        start = comma + 1;
    }
    return codes;
}

std::string country_list_text(const CountryList& codes) {
    std::string out;
    for (const std::string& code : codes) out += (out.empty() ? "" : ",") + code;
    return out;
}

Settings Settings::from_json(const Json& map) {
    Settings s;
#define LARKWAY_READ_SETTING(type, name, fallback) read_setting(map, #name, s.name);
    LARKWAY_SETTINGS(LARKWAY_READ_SETTING)
#undef LARKWAY_READ_SETTING
    return s;
}

Json Settings::to_json() const {
    Json out = Json::object();
#define LARKWAY_WRITE_SETTING(type, name, fallback) out[#name] = stored(name);
    LARKWAY_SETTINGS(LARKWAY_WRITE_SETTING)
#undef LARKWAY_WRITE_SETTING
    return out;
}

void SettingsUpdate::apply_to(Json& map) const {
#define LARKWAY_APPLY_SETTING(type, name, fallback) \
    if (name) map[#name] = stored(*name);
    LARKWAY_SETTINGS(LARKWAY_APPLY_SETTING)
#undef LARKWAY_APPLY_SETTING
}

Json load_settings() {
    return load_settings(osinfo::TUN_SUPPORTED);
}

Json load_settings(bool tun_supported, std::string* notice) {
    Json settings = DEFAULT_SETTINGS;
    std::optional<Json> stored;
    if (std::optional<std::string> text = files::read(paths::settings_file())) {
        stored = object_of(*text);
        if (!stored && !blank(*text)) {
            std::optional<std::string> warning = keep_damaged(paths::settings_file());
            if (warning && notice) *notice = std::move(*warning);
        }
    }
    if (stored) {
        for (auto it = stored->begin(); it != stored->end(); ++it) {
            // A hand-edited value of the wrong kind gives way to the default (the file keeps
            // it until a setting is changed and the whole map is saved).
            auto known = DEFAULT_SETTINGS.find(it.key());
            if (known != DEFAULT_SETTINGS.end() && !usable_setting(it.key(), it.value())) {
                logs::get("state").warning(
                    "настройка " + it.key() + ": значение " + json_text::compact_ascii(it.value()) +
                    " не подходит — беру " + json_text::compact_ascii(*known));
                continue;
            }
            settings[it.key()] = it.value();
        }
        // Older builds saved the whole map, so a stored "proxy" without the marker was the
        // old default rather than the user's choice: such files move to TUN once.
        if (!stored->contains("tun_default_applied")) {
            settings["mode"] = "tun";
            settings["tun_default_applied"] = true;
            save_settings(settings);
        }
    }
    if (!tun_supported) settings["mode"] = "proxy";
    return settings;
}

void save_settings(const Json& settings) {
    write_object(paths::settings_file(), json_text::indented(settings, 2));
}

Json update_settings(const std::function<void(Json&)>& change, std::string* notice) {
    paths::ensure_dirs();
    fs::path lock_path = paths::settings_file();
    lock_path += ".lock";
    files::FileLock lock(lock_path);
    Json settings = load_settings(/*tun_supported=*/true, notice);
    change(settings);
    save_settings(settings);
    return settings;
}

Json update_settings(const SettingsUpdate& update, std::string* notice) {
    return update_settings([&update](Json& map) { update.apply_to(map); }, notice);
}

void save_results(const std::vector<Result>& results) {
    Json entries = Json::array();
    for (const Result& r : results) entries.push_back(r.to_dict());
    Json doc = Json::object();
    doc["saved_at"] = unix_time();
    doc["results"] = std::move(entries);
    write_object(paths::results_file(), json_text::spaced(doc));
}

LoadedResults load_results() {
    LoadedResults loaded;
    std::optional<Json> doc = read_object(paths::results_file());
    if (!doc) return loaded;
    auto saved = doc->find("saved_at");
    if (saved != doc->end() && saved->is_number()) loaded.saved_at = saved->get<double>();
    auto entries = doc->find("results");
    if (entries == doc->end() || !entries->is_array()) return loaded;
    loaded.results.reserve(entries->size());
    for (const Json& entry : *entries) {
        // One damaged entry must not cost the whole cache.
        try {
            loaded.results.push_back(Result::from_dict(entry));
        } catch (const ArgumentError&) {
        } catch (const Json::exception&) {
        }
    }
    return loaded;
}

void save_session(const Json& record) {
    write_object(paths::session_file(), json_text::indented(record, 2));
}

Json load_session() {
    std::optional<Json> record = read_object(paths::session_file());
    return record ? std::move(*record) : Json::object();
}

namespace {

void remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw IoError("не удалить " + files::path_text(path) + ": " + ec.message());
}

}  // namespace

void clear_session() {
    remove_file(paths::session_file());
}

void save_proxy_claim(const Json& claim) {
    write_object(paths::proxy_claim_file(), json_text::indented(claim, 2));
}

Json load_proxy_claim() {
    std::optional<Json> claim = read_object(paths::proxy_claim_file());
    return claim ? std::move(*claim) : Json::object();
}

void clear_proxy_claim() {
    remove_file(paths::proxy_claim_file());
}

}  // namespace larkway::state
