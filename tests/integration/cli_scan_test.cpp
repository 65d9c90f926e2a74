// `larkway scan`, `locations` and `best` run as programs in an app folder of their own, with
// the engine stand-in installed as the verified engine and every endpoint on the simulated
// internet: lists, GitHub's search and jsDelivr's listings included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/state.h"
#include "scoped_env.h"
#include "sim_internet.h"
#include "temp_home.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::NodeBehaviour;
using test::SimInternet;

using test::CliRun;

// Starts a new process for each command, so whatever one command passes to the next has to go
// through the app folder.
CliRun larkway(const std::string& args) {
    return test::run_cli(LARKWAY_CLI_PATH, args);
}

// Plain substring search; where the number of matching lines matters, the tests use lines_with().
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Lines of `text` that contain `part`.
std::size_t lines_with(const std::string& text, const std::string& part) {
    // A line counts once however often `part` occurs in it. A last line without a newline is
    // counted too: for "a\nb" the second search finds no newline, `end` becomes 3, and `start`
    // moves to 4, which ends the loop.
    std::size_t n = 0, start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(part) != std::string::npos) ++n;
        start = end + 1;
    }
    return n;
}

// The name is put after "#" without percent-encoding, so it has to be plain text that is valid in
// a link.
std::string link_of(const Node& node, const std::string& name) {
    return "trojan://sim-secret@" + node.server + ":" + std::to_string(node.port) + "#" + name;
}

// The stand-in in the app folder, where the test engine build accepts it as verified.
void install_engine() {
    // The folders must exist before the copy, and the mode is set afterwards so that the file can
    // be executed.
    paths::ensure_dirs();
    fs::copy_file(LARKWAY_STANDIN_PATH, paths::engine_file(), fs::copy_options::overwrite_existing);
    fs::permissions(paths::engine_file(), static_cast<fs::perms>(0755));
}

// A missing file reads as an empty string.
std::string read(const fs::path& path) {
    return files::read(path).value_or("");
}

TEST(CliScan, FullScanThenLocationsBestAndAQuickRescan) {
    test::TempHome home;
    // Two lists of the user's and one found by discovery; a dead server the prefilter drops
    // and a node that refuses every request.
    SimInternet net({.nodes = {{.country = "DE"},
                               {.country = "DE"},
                               {.country = "NL"},
                               {.behaviour = NodeBehaviour::refusing},
                               {.behaviour = NodeBehaviour::dead},
                               {.country = "NL"}}});
    auto& web = net.web();
    web.route("/lists/a.txt", HttpReply::text(link_of(net.record(0), "de-1") + "\n" +
                                              link_of(net.record(1), "de-2") + "\n" +
                                              link_of(net.record(3), "refusing") + "\n"));
    web.route("/lists/b.txt", HttpReply::text(link_of(net.record(2), "nl-1") + "\n" +
                                              link_of(net.record(4), "dead") + "\n"));
    Json items = Json::array({{{"full_name", "found/repo"}, {"default_branch", "main"}}});
    web.route("/search/repositories", HttpReply::json(Json{{"items", items}}.dump()));
    web.route("/v1/packages/gh/found/repo@main",
              HttpReply::json(R"({"files": [{"name": "/mix.txt", "size": 3000}]})"));
    web.route("/found/repo/main/mix.txt", HttpReply::text(link_of(net.record(5), "nl-2") + "\n"));
    files::write_atomic(paths::sources_file(), "# мои списки\n" + web.url("/lists/a.txt") + "\n" +
                                                   web.url("/lists/b.txt") + "\n");
    install_engine();

    CliRun scan = larkway("scan --hold 0");
    ASSERT_EQ(scan.status, 0) << scan.output;
    // 2 own lists, 14 built-in ones added (absent on this raw-file host), 1 discovered.
    EXPECT_TRUE(has(scan.output, "ищу новые источники...")) << scan.output;
    EXPECT_TRUE(has(scan.output, "качаю 17 списков узлов...")) << scan.output;
    EXPECT_TRUE(has(scan.output, "отсеиваю недоступные из 6...")) << scan.output;
    EXPECT_TRUE(has(scan.output, "проверено 5 из 5, живых 4\n")) << scan.output;
    EXPECT_TRUE(has(scan.output, "Готово: живых узлов 4, источников с узлами 3 из 17"))
        << scan.output;
    EXPECT_FALSE(has(scan.output, "в проверку взято")) << scan.output;  // the sample took all
    EXPECT_TRUE(has(scan.output, "Германия")) << scan.output;
    EXPECT_TRUE(has(scan.output, "Нидерланды")) << scan.output;
    EXPECT_EQ(web.count("/lists/a.txt"), 1u);
    EXPECT_EQ(web.count("/found/repo/main/mix.txt"), 1u);

    for (const fs::path& file : {paths::results_file(), paths::profile_file(),
                                 paths::source_stats_file(), paths::discovered_file()})
        EXPECT_TRUE(fs::exists(file)) << file;
    auto results = state::load_results().results;
    ASSERT_EQ(results.size(), 5u);
    Json settings = state::load_settings(true);
    EXPECT_EQ(
        settings["last_scan"],
        (Json{{"sources", 17}, {"working_sources", 3}, {"nodes", 6}, {"tested", 5}, {"alive", 4}}));
    // The user's lists are kept first; the built-in ones follow.
    std::string sources = read(paths::sources_file());
    EXPECT_EQ(sources.find("# мои списки\n" + web.url("/lists/a.txt")), 0u);

    CliRun locations = larkway("locations");
    ASSERT_EQ(locations.status, 0) << locations.output;
    EXPECT_EQ(lines_with(locations.output, "Германия"), 1u) << locations.output;
    EXPECT_EQ(lines_with(locations.output, "Нидерланды"), 1u) << locations.output;
    EXPECT_TRUE(has(locations.output, "DE")) << locations.output;

    CliRun top = larkway("best -n 3");
    ASSERT_EQ(top.status, 0) << top.output;
    EXPECT_EQ(lines_with(top.output, " мс "), 3u) << top.output;
    CliRun dutch = larkway("best --country nl");
    ASSERT_EQ(dutch.status, 0) << dutch.output;
    EXPECT_EQ(lines_with(dutch.output, " NL "), 2u) << dutch.output;
    EXPECT_EQ(lines_with(dutch.output, " DE "), 0u) << dutch.output;
    EXPECT_TRUE(has(dutch.output, "nl-1")) << dutch.output;

    // The quick rescan tests only the four live nodes and fetches nothing; the profile and
    // the statistics stay as they were, and the summary keeps the lists' counts of the full
    // scan with the results' counts of this one.
    std::string profile = read(paths::profile_file());
    std::string stats = read(paths::source_stats_file());
    std::size_t requests = web.requests().size();
    CliRun quick = larkway("scan --quick --hold 0");
    ASSERT_EQ(quick.status, 0) << quick.output;
    EXPECT_TRUE(has(quick.output, "проверено 4 из 4, живых 4\n")) << quick.output;
    EXPECT_TRUE(has(quick.output, "Готово: живых узлов 4 из 4")) << quick.output;
    EXPECT_FALSE(has(quick.output, "качаю")) << quick.output;
    EXPECT_EQ(web.requests().size(), requests);
    auto rechecked = state::load_results().results;
    ASSERT_EQ(rechecked.size(), 4u);
    for (const auto& r : rechecked) EXPECT_TRUE(r.alive) << r.name << ": " << r.error;
    EXPECT_EQ(
        state::load_settings(true)["last_scan"],
        (Json{{"sources", 17}, {"working_sources", 3}, {"nodes", 6}, {"tested", 4}, {"alive", 4}}));
    EXPECT_EQ(read(paths::profile_file()), profile);
    EXPECT_EQ(read(paths::source_stats_file()), stats);
}

// A sample smaller than what the lists gave says how many nodes it left for the next scan,
// while it draws them and in the final line.
TEST(CliScan, ALimitedSampleSaysWhatItLeftOut) {
    test::TempHome home;
    SimInternet net({.nodes = {{}, {}, {}, {}, {}}});
    std::string list;
    for (std::size_t i = 0; i < 5; ++i)
        list += link_of(net.record(i), "n-" + std::to_string(i)) + "\n";
    net.web().route("/lists/a.txt", HttpReply::text(list));
    files::write_atomic(paths::sources_file(), net.web().url("/lists/a.txt") + "\n");
    install_engine();

    CliRun scan = larkway("scan --limit 2 --hold 0 --no-discover");
    ASSERT_EQ(scan.status, 0) << scan.output;
    const std::string note = "в проверку взято 2 из 5 новых узлов; остальные — в следующий раз";
    EXPECT_TRUE(has(scan.output, note + "\n")) << scan.output;
    EXPECT_TRUE(has(scan.output, "Готово: живых узлов 2, источников с узлами 1 из 15; " + note))
        << scan.output;
    EXPECT_EQ(state::load_results().results.size(), 2u);
}

// An engine this computer cannot run refuses every document alike: the scan fails naming the
// engine, and the nodes already known keep the results they had (none is «не принял конфиг»).
TEST(CliScan, AnEngineThatCannotRunIsNamedAndNoNodeIsMarked) {
    test::TempHome home;
    SimInternet net({.nodes = {{}, {}, {}}});
    std::string list;
    for (std::size_t i = 0; i < 3; ++i)
        list += link_of(net.record(i), "n-" + std::to_string(i)) + "\n";
    net.web().route("/lists/a.txt", HttpReply::text(list));
    files::write_atomic(paths::sources_file(), net.web().url("/lists/a.txt") + "\n");
    install_engine();
    ASSERT_EQ(larkway("scan --hold 0 --no-discover").status, 0);
    const std::string before = files::read(paths::results_file()).value_or("");
    ASSERT_FALSE(before.empty());

    test::ScopedEnv broken("FAKE_SINGBOX_BROKEN", "1");
    for (const char* args : {"scan --quick --hold 0", "scan --hold 0 --no-discover"}) {
        CliRun run = larkway(args);
        EXPECT_NE(run.status, 0) << args << ": " << run.output;
        EXPECT_TRUE(has(run.output, "движок не запускается: fatal error: bcryptprimitives.dll"))
            << args << ": " << run.output;
        EXPECT_FALSE(has(run.output, "не принял конфиг")) << args << ": " << run.output;
        EXPECT_EQ(files::read(paths::results_file()).value_or(""), before) << args;
    }
}

// No engine is installed, and the command must point to `larkway setup` and leave no results file
// behind.
TEST(CliScan, MissingEngineSaysToRunSetup) {
    test::TempHome home;
    CliRun run = larkway("scan --no-discover");
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(has(run.output, "larkway setup")) << run.output;
    EXPECT_FALSE(fs::exists(paths::results_file()));
}

TEST(CliScan, FailingScanPrintsItsTextAndNothingIsListed) {
    test::TempHome home;
    // The engine is in place, so the only reason to fail is the empty cache.
    install_engine();
    CliRun run = larkway("scan --quick");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(has(run.output, "в кеше нет живых узлов — нужен обычный scan")) << run.output;
    EXPECT_FALSE(fs::exists(paths::results_file()));

    // With nothing cached, the listing commands end with status 1 and name the command that would
    // fill the cache.
    for (const char* command : {"locations", "best", "best --country DE"}) {
        CliRun empty = larkway(command);
        EXPECT_EQ(empty.status, 1) << command << ": " << empty.output;
        EXPECT_TRUE(has(empty.output, "larkway scan")) << command << ": " << empty.output;
    }
}

// What lists and a damaged folder put into the cache never reaches the terminal raw, and a
// damaged settings file is put aside with one warning instead of being lost.
TEST(CliScan, HostileCacheTextIsEscapedAndDamagedSettingsAreKept) {
    // The result is saved directly, without a scan, so no engine is needed. Name, endpoint and
    // country each carry an escape character, and between them the two commands must print none of
    // them raw.
    test::TempHome home;
    Result r;
    r.key = "0011223344556677";
    // The first sequence sets the terminal's title, the second clears the screen.
    r.name = "\x1b]0;pwned\x07\x1b[2J";
    r.protocol = "trojan";
    r.endpoint = "h\x1b[Kx:443";
    r.alive = true;
    r.latency_ms = 120.0;
    r.country = "D\x1b";
    r.node = Json{{"protocol", "trojan"},
                  {"server", "h"},
                  {"port", 443},
                  {"name", r.name},
                  {"outbound", Json{{"type", "trojan"}, {"server", "h"}, {"server_port", 443}}},
                  {"source", ""}};
    state::save_results({r});
    // Valid JSON, but an array where an object is expected, so it counts as damaged although it
    // parses.
    files::write_atomic(paths::settings_file(), R"(["top", 3])");

    // The runs are kept because the checks after the loop compare the first command with the
    // second. References into the vector are taken afresh in each round, since push_back may move
    // its elements.
    std::vector<CliRun> runs;
    for (const char* command : {"locations", "best"}) {
        runs.push_back(larkway(command));
        const CliRun& run = runs.back();
        EXPECT_EQ(run.status, 0) << command << ": " << run.output;
        EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << command << ": " << run.output;
        EXPECT_EQ(run.output.find('\x07'), std::string::npos) << command << ": " << run.output;
    }
    EXPECT_TRUE(has(runs[0].output, "settings.json.bad")) << runs[0].output;
    const CliRun& best = runs[1];
    // The doubled backslashes stand for literal text: the escape byte must appear as the four
    // characters \x1b, with the rest of the name readable.
    EXPECT_TRUE(has(best.output, "\\x1b]0;pwned\\x07\\x1b[2J")) << best.output;
    EXPECT_TRUE(has(best.output, "h\\x1b[Kx:443")) << best.output;
    // The first command found the damaged file, said so once and kept it.
    fs::path kept = paths::settings_file();
    // Appends to the file name itself without a path separator, so the kept copy lies beside the
    // original.
    kept += state::DAMAGED_SUFFIX;
    EXPECT_EQ(read(kept), R"(["top", 3])");
    // The first command has already moved the damaged file away, so the second one finds nothing
    // to warn about.
    EXPECT_FALSE(has(best.output, "settings.json.bad")) << best.output;
}

// Covers missing values, numbers out of range (65536 is one above the highest port), trailing
// characters as in "12x", unknown options, surplus words and malformed country codes.
TEST(CliScan, BadArgumentsGetTheUsageLine) {
    test::TempHome home;
    for (const char* args :
         {"scan --limit", "scan --limit -1", "scan --limit 12x", "scan --hold -1", "scan --fast",
          "best -n 0", "best -n", "best --country RUS", "best --country d1", "best extra",
          "locations extra", "api --port", "api --port 0", "api --port 65536", "api --port 80x",
          "connect --port 65536", "connect --country", "run --port -1"}) {
        CliRun run = larkway(args);
        // No engine is installed and the cache is empty, yet the status is 2 with the usage line,
        // so arguments are checked before either of those is reported.
        EXPECT_EQ(run.status, 2) << args << ": " << run.output;
        EXPECT_TRUE(has(run.output, "использование: larkway ")) << args << ": " << run.output;
    }
    EXPECT_FALSE(fs::exists(paths::results_file()));
}

}  // namespace
}  // namespace larkway
