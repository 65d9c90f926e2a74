// The scan over the engine stand-in and the simulated internet: what is tested, what is saved,
// what the profile and the source statistics learn, what the log says; the re-check of
// unmarked candidates, the choice of the best nodes and discovery's part in the source list.
#include "probing/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/text.h"
#include "https_env.h"
#include "net/endpoints.h"
#include "probing/profile.h"
#include "scan_options.h"
#include "sim_internet.h"
#include "sources/parsers.h"
#include "sources/source_stats.h"
#include "temp_home.h"

namespace larkway::probing {
namespace {

namespace fs = std::filesystem;
namespace stats = sources::source_stats;
using test::HttpReply;
using test::NodeBehaviour;
using test::SimInternet;
using test::SimNodeSpec;

const fs::path STANDIN = LARKWAY_STANDIN_PATH;

TestOptions quick_options() {
    return test::quick_scan_options(2.0);
}

// The share link that the lists serve for a simulated node.
std::string link_of(const Node& node, const std::string& name) {
    return "trojan://sim-secret@" + node.server + ":" + std::to_string(node.port) + "#" + name;
}

// The node a list's link turns into, with the list as its source.
Node listed(const Node& node, const std::string& name, const std::string& list_url) {
    auto parsed = sources::parse_uri(link_of(node, name), list_url);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Node{});
}

Result cached_result(const Node& node, bool alive = true) {
    Result r = blank_result(node);
    r.alive = alive;
    r.error = alive ? "" : "таймаут";
    if (alive) r.latency_ms = 100.0;
    return r;
}

class Pipeline : public ::testing::Test {
  protected:
    // Each test logs into its own app folder.
    void SetUp() override { logs::reset_for_tests(); }
    void TearDown() override { logs::reset_for_tests(); }

    static std::string log_text() { return files::read(paths::log_file()).value_or(""); }

    static void write_sources(const std::vector<std::string>& urls) {
        std::string text = "# lists\n";
        for (const auto& url : urls) text += url + "\n";
        paths::ensure_dirs();
        files::write_atomic(paths::sources_file(), text);
    }

    static bool exists(const fs::path& path) { return fs::exists(path); }

    test::TempHome home_;
};

TEST_F(Pipeline, QuickScanWithoutAliveCachedNodesFailsAndSavesNothing) {
    for (bool with_dead_cache : {false, true}) {
        SCOPED_TRACE(with_dead_cache);
        if (with_dead_cache) {
            Node dead = test::sim_node_record("trojan", "127.0.0.9", 9, "dead");
            state::save_results({cached_result(dead, false)});
        }
        std::string before = files::read(paths::results_file()).value_or("");
        std::vector<std::string> stages;
        ScanParams params;
        params.quick = true;
        params.stage = [&](const std::string& s) { stages.push_back(s); };
        try {
            scan(home_.path() / "no-engine", quick_options(), params);
            ADD_FAILURE() << "the scan did not fail";
        } catch (const LookupError& e) {
            EXPECT_STREQ(e.what(), "в кеше нет живых узлов — нужен обычный scan");
        }
        EXPECT_TRUE(stages.empty());
        EXPECT_EQ(files::read(paths::results_file()).value_or(""), before);
        EXPECT_FALSE(exists(paths::profile_file()));
        EXPECT_FALSE(exists(paths::source_stats_file()));
    }
}

TEST_F(Pipeline, FullScanWithNothingToTestNamesTheCauseAndSavesNothing) {
    SimInternet net({.nodes = {{}}});
    net.web().route("/list.txt", HttpReply::text(link_of(net.record(0), "n0") + "\n"));
    net.web().route("/broken.txt", HttpReply::status_only(500));
    struct Case {
        std::vector<std::string> lists;
        std::vector<std::string> protocols;
        std::vector<int> ports;
        std::string error;
    } cases[] = {
        {{"/broken.txt", "/missing.txt"},
         {},
         {},
         "ни одного узла не получено — проверь сеть и sources.txt"},
        {{"/list.txt"}, {"vless"}, {}, "фильтры не оставили ни одного узла — ослабь их"},
        {{"/list.txt"}, {}, {1}, "фильтры не оставили ни одного узла — ослабь их"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> urls;
        for (const auto& path : c.lists) urls.push_back(net.web().url(path));
        write_sources(urls);
        ScanParams params;
        params.protocols = c.protocols;
        params.ports = c.ports;
        try {
            scan(home_.path() / "no-engine", quick_options(), params);
            ADD_FAILURE() << "the scan did not fail";
        } catch (const LookupError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_FALSE(exists(paths::results_file()));
        EXPECT_FALSE(exists(paths::profile_file()));
        EXPECT_FALSE(exists(paths::source_stats_file()));
    }
}

TEST_F(Pipeline, CachedNodesAreTestedEvenWhenEverySourceFails) {
    SimInternet net({.nodes = {{}, {}, {}, {}, {}}});
    std::vector<Result> cache;
    for (const auto& node : net.records()) cache.push_back(cached_result(node));
    // A dead cached node is not re-tested: only the alive ones make the pool.
    cache.push_back(cached_result(test::sim_node_record("trojan", "127.0.0.9", 9, "gone"), false));
    state::save_results(cache);
    net.web().route("/broken.txt", HttpReply::status_only(500));
    write_sources({net.web().url("/broken.txt"), net.web().url("/missing.txt")});

    std::vector<std::string> stages;
    std::size_t ready = 0, progressed = 0;
    ScanParams params;
    params.stage = [&](const std::string& s) { stages.push_back(s); };
    params.ready = [&](std::size_t n) { ready = n; };
    params.progress = [&](const Result&) { ++progressed; };
    ScanOutcome out = scan(STANDIN, quick_options(), params);

    EXPECT_EQ(stages, (std::vector<std::string>{"качаю 2 списков узлов...",
                                                "отсеиваю недоступные из 0..."}));
    EXPECT_EQ(ready, 5u);
    EXPECT_EQ(progressed, 5u);
    ASSERT_EQ(out.results.size(), 5u);
    for (const auto& r : out.results) EXPECT_TRUE(r.alive) << r.name << ": " << r.error;
    ASSERT_EQ(out.report.size(), 2u);
    for (const auto& entry : out.report) EXPECT_FALSE(entry.error.empty()) << entry.url;

    auto saved = state::load_results().results;
    ASSERT_EQ(saved.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(saved[i].key, net.record(i).key());
    // Re-tested cached nodes teach nothing.
    EXPECT_FALSE(profile::has_data(std::nullopt, 1));
    EXPECT_TRUE(stats::load().empty());

    std::string log = log_text();
    // A source shows as its scheme and host only (a private list's token stays out).
    EXPECT_NE(log.find("источник недоступен: " + text::url_origin(net.web().url("/broken.txt")) +
                       " (№1) — "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("/broken.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("уникальных узлов: 0"), std::string::npos);
    EXPECT_NE(log.find("проверяю 5 узлов (быстрый режим: нет)"), std::string::npos);
    EXPECT_NE(log.find("живых 5 из 5"), std::string::npos);
    EXPECT_EQ(log.find("живых мало"), std::string::npos);
    // Any full scan, not only the one the user starts, leaves the summary the window shows
    // beside the cache's time.
    const Json full = {
        {"sources", 2}, {"working_sources", 0}, {"nodes", 0}, {"tested", 5}, {"alive", 5}};
    EXPECT_EQ(state::load_settings(true)["last_scan"], full);

    // A quick scan now re-tests the same five without fetching anything.
    std::size_t fetched = net.web().requests().size();
    stages.clear();
    params.quick = true;
    out = scan(STANDIN, quick_options(), params);
    EXPECT_EQ(out.results.size(), 5u);
    EXPECT_TRUE(out.report.empty());
    EXPECT_TRUE(stages.empty());
    EXPECT_EQ(net.web().requests().size(), fetched);
    EXPECT_NE(log_text().find("проверяю 5 узлов (быстрый режим: да)"), std::string::npos);
    // It fetched no list: the lists' counts stay those of the full scan.
    EXPECT_EQ(state::load_settings(true)["last_scan"], full);
}

TEST_F(Pipeline, FreshNodeWithACachedKeyIsTestedOnceAndTeachesNothing) {
    SimInternet net({.nodes = {{}, {.country = "NL"}, {.behaviour = NodeBehaviour::dead}}});
    std::string url = net.web().url("/list.txt");
    std::string text;
    for (size_t i = 0; i < 3; ++i) text += link_of(net.record(i), "n" + std::to_string(i)) + "\n";
    net.web().route("/list.txt", HttpReply::text(text));
    write_sources({url});
    Node known = listed(net.record(0), "n0", url);
    state::save_results({cached_result(known)});

    std::vector<std::string> stages;
    std::size_t ready = 0;
    ScanParams params;
    params.stage = [&](const std::string& s) { stages.push_back(s); };
    params.ready = [&](std::size_t n) { ready = n; };
    ScanOutcome out = scan(STANDIN, quick_options(), params);

    // The cached node first; the unreachable fresh node gets no result at all.
    EXPECT_EQ(stages.back(), "отсеиваю недоступные из 2...");
    EXPECT_EQ(ready, 2u);
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_EQ(out.results[0].key, known.key());
    EXPECT_EQ(out.results[1].key, listed(net.record(1), "n1", url).key());
    EXPECT_TRUE(out.results[1].alive) << out.results[1].error;
    EXPECT_EQ(state::load_results().results.size(), 2u);
    ASSERT_EQ(out.report.size(), 1u);
    EXPECT_EQ(out.report[0].count, 3);

    // Only the fresh node is tallied, once.
    profile::Profile learned = profile::load();
    ASSERT_EQ(learned.counter("protocol").size(), 1u);
    EXPECT_EQ(learned.counter("protocol")[0].second, (profile::Tally{1, 1}));
    Json entry = stats::entry(stats::load(), url);
    EXPECT_EQ(entry.value("tested", 0.0), 1.0);
    EXPECT_EQ(entry.value("alive", 0.0), 1.0);

    std::string log = log_text();
    EXPECT_NE(log.find("источник: 3 узлов из " + text::url_origin(url) + " (№1)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(url), std::string::npos) << log;
    EXPECT_NE(log.find("уникальных узлов: 2"), std::string::npos);
    EXPECT_NE(log.find("TCP-отсев: доступно 1 из 2 за "), std::string::npos);
}

TEST_F(Pipeline, LowYieldAndDpiAreNamedInTheLog) {
    // One live node among twelve: eight refuse, three die after the hold like throttled links.
    std::vector<SimNodeSpec> specs(1);
    for (int i = 0; i < 8; ++i) specs.push_back({.behaviour = NodeBehaviour::refusing});
    for (int i = 0; i < 3; ++i)
        specs.push_back({.behaviour = NodeBehaviour::dying, .die_after_s = 1.5});
    SimInternet net({.nodes = specs});
    std::string text;
    for (size_t i = 0; i < net.size(); ++i)
        text += link_of(net.record(i), "n" + std::to_string(i)) + "\n";
    net.web().route("/list.txt", HttpReply::text(text));
    write_sources({net.web().url("/list.txt")});

    TestOptions options = quick_options();
    options.hold_s = 3.0;
    ScanOutcome out = scan(STANDIN, options);
    ASSERT_EQ(out.results.size(), 12u);

    std::string refused, dpi;
    int alive = 0, dpi_count = 0;
    for (const auto& r : out.results) {
        if (r.alive) {
            ++alive;
        } else if (r.error.find("DPI") != std::string::npos) {
            ++dpi_count;
            dpi = r.error;
        } else {
            refused = r.error;
        }
    }
    ASSERT_EQ(alive, 1);
    ASSERT_EQ(dpi_count, 3);
    std::string log = log_text();
    EXPECT_NE(log.find("живых 1 из 12"), std::string::npos) << log;
    EXPECT_NE(log.find("оборвались после выдержки: 3 (соединение душит DPI)"), std::string::npos);
    EXPECT_NE(log.find("живых мало (8%). Причины отказов: " + refused + " x8, " + dpi + " x3"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("выжившие по протоколам: trojan 1"), std::string::npos);
}

TEST_F(Pipeline, RecheckWithoutUnmarkedCandidatesStartsNoEngine) {
    Node node = test::sim_node_record("trojan", "127.0.0.9", 9, "marked");
    Result marked = cached_result(node);
    marked.ports_ok = true;
    marked.udp_ok = false;
    // A missing engine would make any engine start throw.
    EXPECT_EQ(recheck_unmarked(home_.path() / "no-engine", {marked, marked}), 0u);
    EXPECT_EQ(recheck_unmarked(home_.path() / "no-engine", {}), 0u);
    EXPECT_FALSE(exists(paths::results_file()));
}

TEST_F(Pipeline, RecheckWritesOnlyTheNewMarksIntoTheCache) {
    SimInternet net({.nodes = {{.behaviour = NodeBehaviour::cut_8080}, {}, {}}});
    std::vector<Result> cache;
    for (size_t i = 0; i < 3; ++i) {
        Result r = cached_result(net.record(i));
        r.latency_ms = 123.0;
        r.country = "XX";
        r.stable = true;
        r.checked_at = 42.0;
        cache.push_back(r);
    }
    cache[1].ports_ok = false;  // marked: left alone even though the mark is wrong
    cache[1].udp_ok = false;
    state::save_results(cache);

    TestOptions base = quick_options();
    base.hold_s = 30;  // would make the re-check take half a minute if it were kept
    EXPECT_EQ(recheck_unmarked(STANDIN, cache, base), 2u);

    auto saved = state::load_results().results;
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].ports_ok, std::optional<bool>(false));
    EXPECT_EQ(saved[2].ports_ok, std::optional<bool>(true));
    EXPECT_EQ(saved[2].udp_ok, std::optional<bool>(true));
    EXPECT_EQ(saved[1].ports_ok, std::optional<bool>(false));
    EXPECT_EQ(saved[1].udp_ok, std::optional<bool>(false));
    for (const auto& r : saved) {
        EXPECT_TRUE(r.alive) << r.error;
        EXPECT_EQ(r.latency_ms, std::optional<double>(123.0));
        EXPECT_EQ(r.country, "XX");
        EXPECT_TRUE(r.stable);
        EXPECT_EQ(r.checked_at, 42.0);
    }
    EXPECT_NE(log_text().find("допроверяю кандидатов без отметок: 2"), std::string::npos);
}

TEST_F(Pipeline, BestTakesTheRankingUpToCount) {
    std::vector<Result> cache;
    const char* countries[] = {"DE", "NL", "DE"};
    double latencies[] = {300.0, 100.0, 200.0};
    for (int i = 0; i < 3; ++i) {
        Result r = cached_result(
            test::sim_node_record("trojan", "127.0.0." + std::to_string(i + 2), 443, "n"));
        r.country = countries[i];
        r.latency_ms = latencies[i];
        cache.push_back(r);
    }
    cache.push_back(cached_result(test::sim_node_record("trojan", "127.0.0.9", 443, "x"), false));
    state::save_results(cache);

    auto top = best(8);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].latency_ms, std::optional<double>(100.0));
    EXPECT_EQ(top[2].latency_ms, std::optional<double>(300.0));
    EXPECT_GT(top[0].score, 0.0);
    EXPECT_EQ(best(2).size(), 2u);
    EXPECT_EQ(best(8, {}, {"NL"}).size(), 2u);
    EXPECT_EQ(best(8, {"DE"}).front().country, "DE");
    EXPECT_EQ(best(8, {}, {}, std::nullopt, "DE").size(), 2u);
    // An empty list given is not replaced by the cache.
    EXPECT_TRUE(best(8, {}, {}, std::vector<Result>{}).empty());
}

class Discovery : public Pipeline {
  protected:
    // One search answer naming `repos`, each listing one subscription-like file that holds
    // the link of its own node.
    void serve_search(SimInternet& net, const std::vector<std::string>& repos) {
        Json items = Json::array();
        for (size_t i = 0; i < repos.size(); ++i) {
            const std::string& repo = repos[i];
            items.push_back({{"full_name", repo}, {"default_branch", "main"}});
            Json files = Json::array({{{"name", "/sub.txt"}, {"size", 5000}}});
            net.web().route("/v1/packages/gh/" + repo + "@main",
                            HttpReply::json(Json{{"files", files}}.dump()));
            net.web().route("/" + repo + "/main/sub.txt",
                            HttpReply::text(link_of(net.record(i), repo) + "\n"));
        }
        net.web().route("/search/repositories", HttpReply::json(Json{{"items", items}}.dump()));
    }
};

TEST_F(Discovery, OwnAndDeadListsAreLeftOutAndEachListIsFetchedOnce) {
    SimInternet net({.nodes = {{}, {}, {}}});
    serve_search(net, {"own/lists", "new/lists", "dead/lists"});
    std::string own = net.web().url("/own/lists/main/sub.txt");
    std::string fresh = net.web().url("/new/lists/main/sub.txt");
    std::string dead = net.web().url("/dead/lists/main/sub.txt");
    write_sources({own});
    Json written_off = Json::object();
    written_off[dead] = {{"tested", 12.0}, {"alive", 0.0}, {"zero_streak", 3}, {"zero_tested", 12}};
    stats::save(written_off);

    std::vector<std::string> stages;
    Collected got =
        collect_nodes(0, {}, {}, true, {}, [&](const std::string& s) { stages.push_back(s); });

    EXPECT_EQ(stages,
              (std::vector<std::string>{"ищу новые источники...", "качаю 2 списков узлов..."}));
    ASSERT_EQ(got.report.size(), 2u);
    EXPECT_EQ(got.report[0].url, own);
    EXPECT_EQ(got.report[1].url, fresh);
    EXPECT_EQ(net.web().count("/own/lists/main/sub.txt"), 1u);
    EXPECT_EQ(net.web().count("/dead/lists/main/sub.txt"), 0u);
    EXPECT_EQ(got.nodes.size(), 2u);
    EXPECT_TRUE(exists(paths::discovered_file()));
    EXPECT_NE(log_text().find("источники: своих 1, найдено 3, из них списано 2"), std::string::npos)
        << log_text();
}

TEST_F(Discovery, AFailingSearchLeavesTheUsersLists) {
    SimInternet net({.nodes = {{}}});
    net.web().route("/search/repositories", HttpReply::json("{not json"));
    write_sources({net.web().url("/mine.txt")});
    EXPECT_EQ(source_urls(true), std::vector<std::string>{net.web().url("/mine.txt")});
    EXPECT_EQ(source_urls(false), std::vector<std::string>{net.web().url("/mine.txt")});
    std::string log = log_text();
    EXPECT_NE(log.find("поиск источников не удался"), std::string::npos) << log;
    EXPECT_NE(log.find("источники: своих 1, найдено 0, из них списано 0"), std::string::npos);
}

TEST(DefaultSources, FollowTheRawFileHost) {
    test::TempHome home;
    reload_endpoints();  // a fresh app folder has no overrides
    EXPECT_EQ(default_sources(), sources::DEFAULT_SOURCES);
    test::set_endpoints({{"raw_files", "https://127.0.0.1:9/"}});
    auto moved = default_sources();
    ASSERT_EQ(moved.size(), sources::DEFAULT_SOURCES.size());
    EXPECT_EQ(moved[0].rfind("https://127.0.0.1:9/", 0), 0u);
    EXPECT_EQ(moved[0].substr(std::string("https://127.0.0.1:9").size()),
              sources::DEFAULT_SOURCES[0].substr(
                  std::string("https://raw.githubusercontent.com").size()));
    test::set_endpoints({{"raw_files", "https://raw.githubusercontent.com"}});
}

}  // namespace
}  // namespace larkway::probing
