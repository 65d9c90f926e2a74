// Background rescans: the interval text, the quick/full cadence, the fall-back to a full scan,
// and the half rule that decides whether a live connection moves to the fresh pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_setup.h"
#include "connection/connector.h"
#include "connection/failover/auto_rescan.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/runtime.h"
#include "proxy_settings.h"
#include "scan_options.h"
#include "sim_internet.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::connection {
namespace {

namespace fs = std::filesystem;
using test::NodeBehaviour;

TEST(RescanInterval, TextsAsPeopleWriteThem) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"30m", 1800}, {"2h", 7200}, {"90s", 90},      {"45", 2700}, {"1.5h", 5400},
        {"0.5", 60},   {"10s", 60},  {" 30 M ", 1800}, {"-5m", 60},  {"1H", 3600},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_interval(text), seconds) << text;
    for (const char* bad : {"abc", "", "m", "0x10", "1e3", "inf", "30 minutes"})
        EXPECT_THROW(parse_interval(bad), ArgumentError) << bad;

    test::TempHome home;
    EXPECT_EQ(interval_or_default("каждый час"), 1800);
    EXPECT_EQ(interval_or_default("2h"), 7200);
    EXPECT_NE(files::read(paths::log_file()).value_or("").find("непонятный интервал"),
              std::string::npos);
}

class RescanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::install_engine();
        test::reset_proxy_settings();
        // One list holding every node.
        std::string list;
        for (const Node& node : net.records())
            list += "trojan://sim-secret@" + node.server + ":" + std::to_string(node.port) + "#n\n";
        net.web().route("/list.txt", test::HttpReply::text(list));
        files::write_atomic(paths::sources_file(), net.web().url("/list.txt") + "\n");
        port = engine::free_ports(1)[0];
    }
    void TearDown() override { Connector().stop(); }  // no engine outlives its app folder

    AutoRescan::Options options() {
        AutoRescan::Options o;
        o.top = 8;
        o.on_event = [this](const FailoverEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
        o.test_options = test::quick_scan_options(5.0);
        return o;
    }

    // Each event's kind and values: "scanning: quick", "done: 6/10", "reconnected: <node>".
    std::vector<std::string> kinds_and_values() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const FailoverEvent& e : events) {
            std::string line = std::string(event_name(e.kind)) + ": ";
            if (e.kind == WatchEvent::scanning) line += e.quick ? "quick" : "full";
            if (e.kind == WatchEvent::done)
                line += std::to_string(e.alive) + "/" + std::to_string(e.total);
            if (e.kind == WatchEvent::reconnected) line += e.endpoint + e.country;
            out.push_back(line);
        }
        return out;
    }

    test::TempHome home;
    test::SimInternet net{{.nodes = std::vector<test::SimNodeSpec>(10)}};
    std::mutex mutex;
    std::vector<FailoverEvent> events;
    int port = 0;
};

TEST_F(RescanTest, QuickRunsAlternateWithFullOnesAndAnEmptyCacheGetsAFullScan) {
    AutoRescan rescan(options());
    // Run 1 is quick, but nothing is cached yet: a full scan without an event of its own.
    std::vector<Result> pool = rescan.run_once();
    EXPECT_EQ(pool.size(), 8u);
    EXPECT_EQ(kinds_and_values(), (std::vector<std::string>{"scanning: quick", "done: 10/10"}));
    EXPECT_GT(rescan.last_run(), 0.0);
    // No connection: nothing is reconnected.
    EXPECT_FALSE(fs::exists(paths::session_file()));

    rescan.run_once();
    rescan.run_once();
    rescan.run_once();
    std::vector<std::string> scans;
    for (const auto& line : kinds_and_values())
        if (line.starts_with("scanning")) scans.push_back(line);
    EXPECT_EQ(scans, (std::vector<std::string>{"scanning: quick", "scanning: quick",
                                               "scanning: quick", "scanning: full"}));

    AutoRescan::Options all_full = options();
    all_full.full_every = 0;
    events.clear();
    AutoRescan full(all_full);
    full.run_once();
    EXPECT_EQ(kinds_and_values().front(), "scanning: full");
}

TEST_F(RescanTest, APoolIsKeptWhileHalfOfItLivesAndMovedWhenLess) {
    AutoRescan rescan(options());
    rescan.run_once();  // fills the cache: all ten alive
    // A browser-only session through nodes 0..7.
    std::vector<Node> first(net.records().begin(), net.records().begin() + 8);
    Connector().start(first, {.port = port, .set_system_proxy = false});
    const std::string users = test::proxy_settings_seen_by_others();

    for (std::size_t i = 4; i < 8; ++i) net.node(i).set_behaviour(NodeBehaviour::dead);
    events.clear();
    rescan.run_once();  // 4 of 8 alive: kept
    EXPECT_EQ(kinds_and_values().back(), "done: 6/10");
    Json status = Connector().status().to_json();
    EXPECT_EQ(status["nodes"][0]["endpoint"], net.record(0).endpoint());
    EXPECT_EQ(status["nodes"].size(), 8u);

    net.node(3).set_behaviour(NodeBehaviour::dead);
    events.clear();
    std::vector<Result> pool = rescan.run_once();  // 3 of 8 alive: moved
    ASSERT_EQ(pool.size(), 5u);
    ASSERT_EQ(kinds_and_values().size(), 3u);
    EXPECT_EQ(kinds_and_values()[2], "reconnected: " + pool.front().endpoint);
    status = Connector().status().to_json();
    EXPECT_TRUE(status["running"].get<bool>());
    EXPECT_EQ(status["nodes"].size(), 5u);
    EXPECT_EQ(status["port"], port);
    EXPECT_FALSE(status["system_proxy"].get<bool>());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
}

TEST_F(RescanTest, TriggerNowStartsARunAtOnce) {
    AutoRescan::Options o = options();
    o.interval_s = 3600;
    AutoRescan rescan(o);
    rescan.start();
    EXPECT_TRUE(rescan.running());
    rescan.trigger_now();
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto all = kinds_and_values();
            return !all.empty() && all.back().starts_with("done");
        },
        60.0));
    rescan.stop();
    EXPECT_FALSE(rescan.running());
    EXPECT_EQ(rescan.run_count(), 1);
}

}  // namespace
}  // namespace larkway::connection
