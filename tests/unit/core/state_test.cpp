#include "core/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "temp_home.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace larkway::state {
namespace {

namespace fs = std::filesystem;

void write_raw(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_raw(const fs::path& path) {
    return files::read(path).value_or("<missing>");
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Result make_result(const std::string& key, const std::string& name) {
    Result r;
    r.key = key;
    r.name = name;
    r.protocol = "vless";
    r.endpoint = "1.2.3.4:443";
    r.alive = true;
    r.latency_ms = 123.4;
    r.country = "DE";
    r.local_ok = false;
    r.node = Json{{"protocol", "vless"},
                  {"server", "1.2.3.4"},
                  {"port", 443},
                  {"name", name},
                  {"outbound", Json{{"type", "vless"}}},
                  {"source", "https://example.test/a"}};
    return r;
}

TEST(Settings, DefaultsComeBackWithoutAFileAndTheFirstSaveWritesAllFourteen) {
    test::TempHome home;
    Json loaded = load_settings(true);
    EXPECT_EQ(loaded, DEFAULT_SETTINGS);
    EXPECT_EQ(load_settings(false)["mode"], "proxy");
    EXPECT_EQ(load_settings()["mode"], "proxy");  // this system has no TUN
    EXPECT_FALSE(fs::exists(paths::settings_file()));

    loaded["location"] = "Нидерланды";
    save_settings(loaded);
    std::string text = read_raw(paths::settings_file());
    EXPECT_EQ(text.rfind("{\n  \"mode\": \"tun\",\n  \"top\": 8,\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"location\": \"Нидерланды\""), std::string::npos);
    Json stored = Json::parse(text);
    EXPECT_EQ(keys_of(stored), keys_of(DEFAULT_SETTINGS));
    EXPECT_EQ(stored.size(), 14u);
    EXPECT_EQ(stored["tun_default_applied"], true);
}

struct LoadCase {
    const char* label;
    std::string stored;
    bool tun_supported;
    const char* mode;          // the returned mode
    bool rewritten;            // the migration saved the file
    const char* stored_after;  // the mode on disk afterwards ("" when unchanged)
};

TEST(Settings, MigrationAndTheTunRule) {
    const std::vector<LoadCase> cases = {
        {"old file without the marker", R"({"mode": "proxy", "top": 3})", true, "tun", true, "tun"},
        {"old file, no TUN here", R"({"mode": "proxy"})", false, "proxy", true, "tun"},
        {"marker false still counts", R"({"mode": "proxy", "tun_default_applied": false})", true,
         "proxy", false, ""},
        {"marker present, no TUN here", R"({"mode": "tun", "tun_default_applied": true})", false,
         "proxy", false, ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"mode\": \"proxy\", \"tun_default_applied\": true}",
         true, "proxy", false, ""},
        {"empty file", "", true, "tun", false, ""},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempHome home;
        write_raw(paths::settings_file(), c.stored);
        Json loaded = load_settings(c.tun_supported);
        EXPECT_EQ(loaded["mode"], c.mode);
        EXPECT_EQ(keys_of(loaded), keys_of(DEFAULT_SETTINGS));
        std::string after = read_raw(paths::settings_file());
        if (!c.rewritten) {
            EXPECT_EQ(after, c.stored);
            continue;
        }
        // Both changes land in one write, over the merged map.
        Json stored = Json::parse(after);
        EXPECT_EQ(stored["mode"], c.stored_after);
        EXPECT_EQ(stored["tun_default_applied"], true);
        EXPECT_EQ(stored["top"], loaded["top"]);
        EXPECT_EQ(keys_of(stored), keys_of(DEFAULT_SETTINGS));
        // The second load finds the marker and leaves the file alone.
        load_settings(c.tun_supported);
        EXPECT_EQ(read_raw(paths::settings_file()), after);
    }
}

// A damaged file gives the defaults, but the user's text is kept beside it before anything
// can save over it, and the user hears of it once.
TEST(Settings, DamagedFileIsKeptAsideAndReportedOnce) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated", R"({"mode": "proxy", "top": 3, "tun_def)"},
        {"valid JSON, not an object", R"(["mode", "proxy"])"},
        {"null", "null"},
        {"nested 200,000 deep",
         "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}"},
    };
    for (const auto& [label, stored] : cases) {
        SCOPED_TRACE(label);
        test::TempHome home;
        write_raw(paths::settings_file(), stored);
        std::string notice;
        Json loaded = load_settings(false, &notice);
        EXPECT_EQ(loaded["mode"], "proxy");
        EXPECT_EQ(loaded["top"], 8);
        fs::path kept = paths::settings_file();
        kept += DAMAGED_SUFFIX;
        EXPECT_NE(notice.find(files::path_text(kept)), std::string::npos) << notice;
        EXPECT_EQ(read_raw(kept), stored);
        EXPECT_FALSE(fs::exists(paths::settings_file()));

        std::string again;
        save_settings(load_settings(true, &again));
        EXPECT_EQ(again, "");
        EXPECT_EQ(read_raw(kept), stored);
        EXPECT_EQ(Json::parse(read_raw(paths::settings_file()))["top"], 8);
    }
}

// Values of the wrong kind, as a hand edit leaves them, give way to the defaults; the file
// keeps what the user wrote, other keys and the well-formed values stand.
TEST(Settings, ValuesOfTheWrongKindFallBackToTheirDefaults) {
    test::TempHome home;
    const std::string stored = R"({"tun_default_applied": true, "mode": "fast", "top": "8",
        "kill_switch": "yes", "interval": 30, "last_scan": [], "discover": false, "prefer": "DE",
        "endpoints": {"health": "http://127.0.0.1:1/generate_204"}, "auto_rescan": 1})";
    write_raw(paths::settings_file(), stored);
    Json loaded = load_settings(true);
    EXPECT_EQ(loaded["mode"], "tun");
    EXPECT_EQ(loaded["top"], 8);
    EXPECT_EQ(loaded["kill_switch"], true);
    EXPECT_EQ(loaded["interval"], "30m");
    EXPECT_EQ(loaded["last_scan"], Json::object());
    EXPECT_EQ(loaded["auto_rescan"], false);
    EXPECT_EQ(loaded["discover"], false);
    EXPECT_EQ(loaded["prefer"], "DE");
    EXPECT_EQ(loaded["endpoints"]["health"], "http://127.0.0.1:1/generate_204");
    EXPECT_EQ(read_raw(paths::settings_file()), stored);
    std::string log = files::read(paths::log_file()).value_or("");
    EXPECT_NE(log.find("настройка top: значение \"8\" не подходит — беру 8"), std::string::npos)
        << log;
    for (const char* zero : {R"({"top": 0})", R"({"top": -3})", R"({"top": 2.5})"}) {
        write_raw(paths::settings_file(), zero);
        EXPECT_EQ(load_settings(true)["top"], 8) << zero;
    }
}

// Two processes changing the settings at once (the CLI beside the desktop application) lose
// nothing: each change is made on the file as the other left it.
TEST(Settings, UpdatesFromTwoProcessesAtOnceAllLand) {
    test::TempHome home;
    save_settings(load_settings(true));
    constexpr int ROUNDS = 40;
    auto bump = [](const char* key) {
        for (int i = 0; i < ROUNDS; ++i)
            update_settings([key](Json& s) { s[key] = s.value(key, 0) + 1; });
    };
    pid_t child = ::fork();
    if (child == 0) {
        bump("child");
        ::_exit(0);
    }
    bump("parent");
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Json stored = Json::parse(read_raw(paths::settings_file()));
    EXPECT_EQ(stored["child"], ROUNDS);
    EXPECT_EQ(stored["parent"], ROUNDS);
    EXPECT_EQ(stored["mode"], "tun");  // the file's own mode, not this system's "proxy"
}

// The typed record reads what the file holds and gives it back in the same form: a save made
// from it writes every setting as before.
TEST(Settings, TheTypedRecordKeepsTheFilesForms) {
    const std::vector<Json> maps = {
        DEFAULT_SETTINGS,
        Json{{"mode", "proxy"},
             {"top", 3},
             {"interval", "1h"},
             {"prefer", "DE,NL"},
             {"exclude", "RU"},
             {"location", "NL"},
             {"last_scan", {{"alive", 7}}}},
        Json{{"interval", " 45 "}},
        Json{{"interval", "каждый час"}},  // unusable: shown as written, waited as the default
    };
    for (const Json& map : maps) {
        Json expected = DEFAULT_SETTINGS;
        expected.update(map);
        EXPECT_EQ(Settings::from_json(map).to_json().dump(), expected.dump()) << map;
    }
    // A mode's text both ways; any other text names none (the setting keeps its default).
    for (Mode mode : {Mode::proxy, Mode::tun}) EXPECT_EQ(parse_mode(mode_text(mode)), mode);
    for (const char* other : {"", "TUN", "fast", "proxy "})
        EXPECT_EQ(parse_mode(other), std::nullopt);
    EXPECT_EQ(Settings::from_json(Json{{"mode", "fast"}}).mode, Mode::tun);
    EXPECT_EQ(Settings::from_json(Json{{"mode", 1}}).mode, Mode::tun);
}

TEST(Settings, IntervalsAsPeopleWriteThem) {
    using std::chrono::seconds;
    const std::vector<std::pair<std::string, long long>> cases = {
        {"30m", 1800},
        {"2h", 7200},
        {"90s", 90},
        {"45", 2700},
        {"1.5h", 5400},
        {"0.5", 60},
        {"10s", 60},
        {" 30 M ", 1800},
        {"-5m", 60},
        {"1H", 3600},
        {"300000h", 1'000'000'000},
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(Interval::parse(text).duration, seconds(count)) << text;
        EXPECT_EQ(Interval::parse(text).text, text);
    }
    for (const char* bad : {"abc", "", "m", "0x10", "1e3", "inf", "30 minutes"})
        EXPECT_THROW(Interval::parse(bad), ArgumentError) << bad;

    test::TempHome home;
    EXPECT_EQ(Interval::parse_or_default("каждый час"),
              (Interval{"каждый час", std::chrono::minutes(30)}));
    EXPECT_EQ(Interval::parse_or_default("2h").duration, std::chrono::hours(2));
    EXPECT_NE(files::read(paths::log_file()).value_or("").find("непонятный интервал"),
              std::string::npos);
    EXPECT_EQ(Settings::from_json(Json{{"interval", "2h"}}).interval.duration,
              std::chrono::hours(2));
    EXPECT_EQ(Settings{}.interval, (Interval{"30m", std::chrono::minutes(30)}));
}

TEST(Settings, CountryListsSplitTrimAndUpperCase) {
    EXPECT_EQ(country_list("de, nl,,fr"), (CountryList{"DE", "NL", "FR"}));
    EXPECT_TRUE(country_list("").empty());
    EXPECT_TRUE(country_list(" , ").empty());
    EXPECT_EQ(country_list_text({"DE", "NL"}), "DE,NL");
    EXPECT_EQ(country_list_text({}), "");
    const Settings s = Settings::from_json(Json{{"prefer", " de ,nl"}, {"exclude", 5}});
    EXPECT_EQ(s.prefer, (CountryList{"DE", "NL"}));
    EXPECT_TRUE(s.exclude.empty());  // not text: the default
}

// A typed change writes its own settings in the file's form and leaves every other key as the
// file had it, its text forms and keys of other builds included.
TEST(Settings, ATypedUpdateChangesOnlyWhatItNames) {
    test::TempHome home;
    const std::string before =
        R"({"tun_default_applied": true, "interval": " 45 ", "prefer": "de, nl",)"
        R"( "endpoints": {"health": "x"}, "mode": "tun"})";
    write_raw(paths::settings_file(), before);
    const Json saved = update_settings(
        SettingsUpdate{.mode = Mode::proxy, .location = "NL", .kill_switch = false});
    const Json stored = Json::parse(read_raw(paths::settings_file()));
    EXPECT_EQ(stored, saved);
    EXPECT_EQ(stored["mode"], "proxy");
    EXPECT_EQ(stored["location"], "NL");
    EXPECT_EQ(stored["kill_switch"], false);
    EXPECT_EQ(stored["interval"], " 45 ");
    EXPECT_EQ(stored["prefer"], "de, nl");
    EXPECT_EQ(stored["endpoints"], Json({{"health", "x"}}));

    Json map = Json::object();
    SettingsUpdate{}.apply_to(map);
    EXPECT_EQ(map, Json::object());  // nothing named, nothing written
    SettingsUpdate{.interval = Interval::parse("2h"), .prefer = CountryList{"DE", "FR"}}.apply_to(
        map);
    EXPECT_EQ(map, (Json{{"interval", "2h"}, {"prefer", "DE,FR"}}));
}

TEST(Settings, StoredValuesAndUnknownKeysSurviveLoadAndSave) {
    test::TempHome home;
    write_raw(paths::settings_file(),
              R"({"endpoints": {"health": "http://127.0.0.1:1/generate_204"}, "top": 3,)"
              R"( "tun_default_applied": true, "last_scan": {"alive": 7}})");
    Json loaded = load_settings(true);
    EXPECT_EQ(loaded["top"], 3);
    EXPECT_EQ(loaded["last_scan"], Json({{"alive", 7}}));
    ASSERT_TRUE(loaded.contains("endpoints"));
    EXPECT_EQ(keys_of(loaded).back(), "endpoints");  // known keys keep their order

    save_settings(loaded);
    Json again = load_settings(true);
    EXPECT_EQ(again, loaded);
    EXPECT_EQ(again["endpoints"]["health"], "http://127.0.0.1:1/generate_204");
}

TEST(Results, SaveWritesOneLineThatLoadsBack) {
    test::TempHome home;
    std::vector<Result> saved = {make_result("00112233aabbccdd", "Узел 🇩🇪"),
                                 make_result("ffeeddccbbaa9988", "второй")};
    saved[1].speed_mbps = 12.5;
    saved[1].udp_ok = true;
    double before = now_seconds();
    save_results(saved);
    double after = now_seconds();

    std::string text = read_raw(paths::results_file());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.rfind("{\"saved_at\": ", 0), 0u);
    EXPECT_NE(text.find("\"results\": [{\"key\": \"00112233aabbccdd\", \"name\": \"Узел 🇩🇪\""),
              std::string::npos);

    LoadedResults loaded = load_results();
    EXPECT_GE(loaded.saved_at, before);
    EXPECT_LE(loaded.saved_at, after);
    ASSERT_EQ(loaded.results.size(), 2u);
    for (size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(loaded.results[i].to_dict(), saved[i].to_dict());

    save_results({});
    EXPECT_TRUE(load_results().results.empty());
}

TEST(Results, DamagedOrOddCachesLoadWhatTheyCan) {
    const std::string good =
        R"({"key": "k1", "name": "n1", "protocol": "trojan", "endpoint": "h:1", "future": 1})";
    const std::string other =
        R"({"key": "k2", "name": "n2", "protocol": "vmess", "endpoint": "h:2"})";
    const std::string lacking = R"({"key": "k3", "name": "n3", "protocol": "vmess"})";
    struct Case {
        const char* label;
        std::string text;  // "<none>": no file at all
        std::vector<std::string> keys;
        double saved_at;
    };
    const std::vector<Case> cases = {
        {"no file", "<none>", {}, 0.0},
        {"half-written", R"({"saved_at": 5.5, "results": [)" + good, {}, 0.0},
        {"not an object", "[" + good + "]", {}, 0.0},
        {"an entry nested 200,000 deep",
         R"({"saved_at": 5.5, "results": [{"key": )" + std::string(200000, '[') +
             std::string(200000, ']') + "}]}",
         {},
         0.0},
        {"saved_at null", R"({"saved_at": null, "results": [)" + good + "]}", {"k1"}, 0.0},
        {"saved_at integer", R"({"saved_at": 17, "results": []})", {}, 17.0},
        {"saved_at text", R"({"saved_at": "soon", "results": [)" + good + "]}", {"k1"}, 0.0},
        {"results absent", R"({"saved_at": 2.5})", {}, 2.5},
        {"results not a list", R"({"saved_at": 2.5, "results": {"k1": 1}})", {}, 2.5},
        {"bad entries skipped",
         R"({"saved_at": 1.5, "results": [)" + good + ", " + lacking + ", 7, null, " + other + "]}",
         {"k1", "k2"},
         1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempHome home;
        if (c.text != "<none>") write_raw(paths::results_file(), c.text);
        LoadedResults loaded = load_results();
        std::vector<std::string> keys;
        for (const Result& r : loaded.results) keys.push_back(r.key);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(loaded.saved_at, c.saved_at);
    }
}

TEST(Session, SaveLoadAndClear) {
    test::TempHome home;
    EXPECT_EQ(load_session(), Json::object());
    EXPECT_NO_THROW(clear_session());  // nothing to delete is fine

    Json record = {{"pid", 4242}, {"mode", "proxy"}, {"pool", {"Узел 1", "Узел 2"}}};
    save_session(record);  // makes run/ on the way
    EXPECT_EQ(read_raw(paths::session_file()),
              "{\n  \"pid\": 4242,\n  \"mode\": \"proxy\",\n  \"pool\": [\n    \"Узел 1\",\n"
              "    \"Узел 2\"\n  ]\n}");
    EXPECT_EQ(load_session(), record);

    clear_session();
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_EQ(load_session(), Json::object());

    for (const char* damaged : {"{\"pid\": 42", "[1, 2]", "\"text\"", "\xFF\xFE{}"}) {
        SCOPED_TRACE(damaged);
        write_raw(paths::session_file(), damaged);
        EXPECT_EQ(load_session(), Json::object());
    }
}

TEST(Files, AFailedWriteReachesTheCallerAndLeavesNothingBehind) {
    test::TempHome home;
    // A folder where the file should be makes the final rename fail.
    fs::create_directories(paths::session_file() / "inside");
    EXPECT_THROW(save_session(Json{{"pid", 1}}), IoError);
    EXPECT_THROW(clear_session(), IoError);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths::run_dir()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"session.json"});
}

#ifndef _WIN32
TEST(Files, WriteAtomicGivesTheModeFromTheStartAndReplacesWhole) {
    test::TempHome home;
    fs::path secret = home.path() / "extension_token";
    files::write_atomic(secret, "first, longer text");
    ::umask(022);
    files::write_atomic(secret, "second", 0600);
    EXPECT_EQ(read_raw(secret), "second");
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A mode the umask would narrow is applied as given.
    files::write_atomic(secret, "third", 0664);
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}
#endif

}  // namespace
}  // namespace larkway::state
