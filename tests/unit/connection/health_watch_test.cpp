// Verified connect and the health watch against the engine stand-in and simulated nodes:
// pools that carry traffic or not, country fall-back, the second hop's proof, recovery of a
// killed engine, of a dead or flickering pool, the kill switch and the direct fall-back.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_setup.h"
#include "connection/connector.h"
#include "connection/failover/health_watch.h"
#include "connection/failover/verified_connect.h"
#include "connection/second_hop.h"
#include "connection/sysproxy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "probing/tester.h"
#include "proxy_settings.h"
#include "sim_internet.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::connection {
namespace {

namespace fs = std::filesystem;
using test::NodeBehaviour;
using test::SimInternet;
using test::SimNodeSpec;

// Events as the controller would receive them.
struct Events {
    std::mutex mutex;
    std::vector<FailoverEvent> seen;

    EventCb callback() {
        return [this](const FailoverEvent& event) {
            std::lock_guard lock(mutex);
            seen.push_back(event);
        };
    }
    std::vector<std::string> kinds() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const FailoverEvent& event : seen) out.push_back(event_name(event.kind));
        return out;
    }
};

// Probes quick enough for tests: steady traffic is two probes half a second apart.
constexpr StableProbe QUICK{2, 0.5, 5.0};

class WatchdogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::install_engine();
        test::reset_proxy_settings();
        port = engine::free_ports(1)[0];
    }
    void TearDown() override { Connector().stop(); }  // no engine outlives its app folder

    // The nodes as checked results in the cache, best first (lower latency), every mark set.
    void cache(const std::vector<std::size_t>& indices) {
        std::vector<Result> results;
        double latency = 100;
        for (std::size_t i : indices)
            results.push_back(test::working_result(net->record(i), latency += 10,
                                                   specs.at(i).country,
                                                   specs.at(i).behaviour != NodeBehaviour::no_udp));
        state::save_results(results);
    }

    void make_net(std::vector<SimNodeSpec> nodes) {
        specs = nodes;
        net = std::make_unique<SimInternet>(test::SimInternetOptions{.nodes = std::move(nodes)});
    }

    VerifiedConnectOptions options(std::size_t pool_size = 2) {
        VerifiedConnectOptions o;
        o.pool_size = pool_size;
        o.port = port;
        o.on_event = events.callback();
        o.probe = QUICK;
        return o;
    }

    static std::string log_text() { return files::read(paths::log_file()).value_or(""); }

    test::TempHome home;
    std::vector<SimNodeSpec> specs;
    std::unique_ptr<SimInternet> net;
    Events events;
    int port = 0;
};

TEST_F(WatchdogTest, ConnectsThroughTheFirstPoolThatCarriesTraffic) {
    make_net({{.behaviour = NodeBehaviour::dead}, {.behaviour = NodeBehaviour::dead}, {}, {}});
    cache({0, 1, 2, 3});
    const std::string users = test::proxy_settings_seen_by_others();
    Session record = connect_verified(options());
    EXPECT_EQ(events.kinds(), std::vector<std::string>{"retry"});
    EXPECT_EQ(events.seen[0].reason, EventReason::no_traffic);
    ASSERT_EQ(record.nodes.size(), 2u);  // the whole second pool
    EXPECT_EQ(record.nodes[0].endpoint, net->record(2).endpoint());
    EXPECT_EQ(record.nodes[1].endpoint, net->record(3).endpoint());
    EXPECT_TRUE(proxy_alive(port));
    EXPECT_EQ(exit_ip(port), net->record(2).server);
    EXPECT_NE(test::proxy_settings_seen_by_others(), users);
}

TEST_F(WatchdogTest, ThreeDeadPoolsRetryTwiceThenFailAndRestoreTheProxy) {
    std::vector<SimNodeSpec> dead(6, {.behaviour = NodeBehaviour::dead});
    make_net(dead);
    cache({0, 1, 2, 3, 4, 5});
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    try {
        connect_verified(options());
        FAIL() << "connected through dead nodes";
    } catch (const NoWorkingPool& e) {
        EXPECT_STREQ(e.what(), NO_NODE_CARRIES_TRAFFIC);
        EXPECT_FALSE(e.blocked());
        EXPECT_EQ(e.tried(), 6u);
        EXPECT_FALSE(e.ran_out());  // three attempts, each a fresh pool
    }
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"retry", "retry"}));
    EXPECT_EQ(events.seen[0].reason, EventReason::no_traffic);
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_FALSE(fs::exists(paths::session_file()));
}

TEST_F(WatchdogTest, WithTheKillSwitchAProtectedConnectionStaysBlockedWhenNoPoolWorks) {
    // Connected through nodes that then die, the user asks for a reconnect (another country,
    // the mode, the second hop): nothing works, and the port is blocked, never left to go
    // direct.
    make_net({{}, {}, {.behaviour = NodeBehaviour::dead}, {.behaviour = NodeBehaviour::dead}});
    cache({0, 1, 2, 3});
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    Session first = connect_verified(options());
    for (std::size_t i : {0u, 1u}) net->node(i).set_behaviour(NodeBehaviour::dead);
    const std::size_t direct_before = net->direct_requests();
    VerifiedConnectOptions o = options();
    o.block_on_failure = true;
    try {
        connect_verified(o);
        FAIL() << "connected through dead nodes";
    } catch (const NoWorkingPool& e) {
        EXPECT_TRUE(e.blocked());
    }
    Status status = Connector().status();
    ASSERT_TRUE(status.session);
    EXPECT_TRUE(status.blocked());
    EXPECT_EQ(status.session->port, port);
    EXPECT_EQ(status.session->previous_proxy, first.previous_proxy);
    EXPECT_EQ(sysproxy::local_target(), port);
    EXPECT_FALSE(proxy_alive(port, 2.0));
    EXPECT_EQ(net->direct_requests(), direct_before);
    EXPECT_TRUE(Connector().stop());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
}

TEST_F(WatchdogTest, ACountryWithoutNodesFallsBackOnce) {
    make_net({{.country = "DE"}, {.country = "DE"}});
    cache({0, 1});
    VerifiedConnectOptions o = options();
    o.country = "NL";
    Session record = connect_verified(o);
    ASSERT_EQ(events.kinds(), std::vector<std::string>{"country_fallback"});
    EXPECT_EQ(events.seen[0].country, "NL");
    EXPECT_EQ(record.nodes.size(), 2u);
}

TEST_F(WatchdogTest, FiveUsableNodesMakeOnePoolThenNothingIsLeft) {
    std::vector<SimNodeSpec> dead(5, {.behaviour = NodeBehaviour::dead});
    make_net(dead);
    cache({0, 1, 2, 3, 4});
    try {
        connect_verified(options(8));
        FAIL() << "connected through dead nodes";
    } catch (const NoWorkingPool& e) {
        EXPECT_EQ(e.tried(), 5u);
        EXPECT_TRUE(e.ran_out());  // the second attempt found no untried node
    }
    EXPECT_EQ(events.kinds(), std::vector<std::string>{"retry"});
}

// A WireGuard profile whose server is the simulated node `server`.
second_hop::Profile hop_to(const Node& server) {
    second_hop::Profile p;
    p.kind = second_hop::KIND_IMPORT;
    p.label = "test.conf";
    p.private_key = "cHJpdmF0ZQ==";
    p.addresses = {"10.2.0.2/32"};
    p.peer_public_key = "cHVibGlj";
    p.peer_host = server.server;
    p.peer_port = server.port;
    return p;
}

TEST_F(WatchdogTest, TheSecondHopMustShowAnExitOfItsOwn) {
    // The second hop's server is node 0: through the first pool (nodes 0 and 1) the exit is a
    // pool node's own, so the tunnel is not in the path. Node 2 lacks UDP and never enters a
    // pool with a second hop; the next pool (3 and 4) proves the tunnel.
    make_net({{}, {}, {.behaviour = NodeBehaviour::no_udp}, {}, {}});
    cache({0, 1, 2, 3, 4});
    VerifiedConnectOptions o = options();
    o.second_hop = hop_to(net->record(0));
    Session record = connect_verified(o);
    ASSERT_EQ(events.kinds(), std::vector<std::string>{"retry"});
    EXPECT_EQ(events.seen[0].reason, EventReason::second_hop_down);
    EXPECT_TRUE(record.second_hop);
    EXPECT_EQ(record.nodes[0].endpoint, net->record(3).endpoint());
    EXPECT_EQ(record.nodes[1].endpoint, net->record(4).endpoint());
    EXPECT_EQ(exit_ip(port), net->record(0).server);
    EXPECT_NE(log_text().find("попытка 1: второй туннель не поднялся"), std::string::npos);
}

TEST(TraceBody, TheExitAddressLine) {
    test::TempHome home;
    SimInternet net;
    net.trace().route("/cdn-cgi/trace",
                      test::HttpReply::text("fl=1\nh=x\nip=203.0.113.9\nts=1\nip=1.1.1.1\n"));
    auto port = engine::free_ports(1)[0];
    EXPECT_EQ(exit_ip(port, 2.0), "");  // nothing listens on the port
    EXPECT_FALSE(proxy_alive(port, 2.0));
}

// ---- the health watch ----

class HealthWatchTest : public WatchdogTest {
  protected:
    HealthWatch::Options watch_options() {
        HealthWatch::Options o;
        o.top = 2;
        o.on_event = events.callback();
        o.probe_timeout_s = 3.0;
        o.second_probe_after_s = 0.1;
        o.stable = QUICK;
        o.on_exhausted = [this] { ++retests_asked; };
        return o;
    }
    Session connect(const std::vector<std::size_t>& indices) {
        std::vector<Node> nodes;
        for (std::size_t i : indices) nodes.push_back(net->record(i));
        return Connector().start(nodes, {.port = port});
    }
    void dies(const std::vector<std::size_t>& indices, bool dead = true) {
        for (std::size_t i : indices)
            net->node(i).set_behaviour(dead ? NodeBehaviour::dead : NodeBehaviour::alive);
    }
    std::vector<std::string> pool_now() { return Connector().status().session->endpoints(); }
    std::vector<std::string> endpoints(const std::vector<std::size_t>& indices) {
        std::vector<std::string> out;
        for (std::size_t i : indices) out.push_back(net->record(i).endpoint());
        return out;
    }
    int retests_asked = 0;
};

TEST_F(HealthWatchTest, WithoutAConnectionEveryCheckPasses) {
    make_net({{}});
    HealthWatch watch(watch_options());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch.check_once());
    EXPECT_TRUE(events.kinds().empty());
}

TEST_F(HealthWatchTest, AKilledEngineIsReplacedAtTheNextCheck) {
    make_net({{}, {}, {}, {}});
    cache({0, 1, 2, 3});
    Session record = connect({0, 1});
    ASSERT_TRUE(engine::process_guard::terminate(record.pid));
    HealthWatch watch(watch_options());
    EXPECT_FALSE(watch.check_once());
    ASSERT_EQ(events.kinds(), std::vector<std::string>{"recovered"});
    EXPECT_EQ(events.seen[0],
              FailoverEvent::of(WatchEvent::recovered).with_endpoint(net->record(2).endpoint()));
    Status status = Connector().status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.session->port, port);
    // An engine that died says nothing about its nodes: they stay candidates.
    EXPECT_TRUE(watch.failed_endpoints().empty());
    EXPECT_TRUE(watch.check_once());
}

TEST_F(HealthWatchTest, AProxyThisProgramLeftOnADeadPortIsTakenOverAndTheUsersSettingKept) {
    make_net({{}, {}});
    cache({0, 1});
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    // A session of this program whose engine and record were lost.
    Session lost = connect({0, 1});
    ASSERT_TRUE(engine::process_guard::terminate(lost.pid));
    state::clear_session();
    HealthWatch watch(watch_options());
    EXPECT_FALSE(watch.check_once());
    Status status = Connector().status();
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(status.session->system_proxy);
    EXPECT_EQ(status.session->previous_proxy, lost.previous_proxy);
    EXPECT_EQ(sysproxy::local_target(), port);
    // A disconnect then gives back what the user had before the lost session, not ours.
    EXPECT_TRUE(Connector().stop());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    // …and the setting given back is never taken over again.
    EXPECT_TRUE(watch.check_once());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
}

TEST_F(HealthWatchTest, ADeadLocalProxyOfTheUsersOwnIsNeverTakenOver) {
    make_net({{}, {}});
    cache({0, 1});
    sysproxy::enable("127.0.0.1", port);  // the user's own proxy program, stopped
    const std::string users = test::proxy_settings_seen_by_others();
    HealthWatch watch(watch_options());
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(watch.check_once());
    EXPECT_FALSE(Connector().status().session);
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_TRUE(events.kinds().empty());
}

TEST_F(HealthWatchTest, TwoFailedChecksInARowOrAFlickerStartARecovery) {
    make_net({{}, {}, {}, {}, {}, {}});
    cache({0, 1, 2, 3, 4, 5});
    connect({0, 1});
    HealthWatch watch(watch_options());
    auto pool_dies = [&](bool dead) { dies({0, 1}, dead); };
    // fail, pass, fail, pass, fail: one failure followed by a pass does nothing, and the third
    // failure within five checks acts although only one of them is consecutive.
    for (bool dead : {true, false, true, false}) {
        pool_dies(dead);
        EXPECT_EQ(watch.check_once(), !dead);
        EXPECT_TRUE(events.kinds().empty());
    }
    pool_dies(true);
    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(events.kinds(), std::vector<std::string>{"recovered"});
    EXPECT_NE(log_text().find("соединение мерцает — меняю узлы"), std::string::npos);
    EXPECT_NE(log_text().find("(подряд: 1, плохих 3 из 5)"), std::string::npos);

    // The new pool (nodes 2 and 3) dies outright: acted on at the second failed check. The
    // old nodes answer again, but they failed and no scan has re-tested them: the next fresh
    // pool (4 and 5) carries it.
    EXPECT_EQ(pool_now(), endpoints({2, 3}));
    pool_dies(false);
    dies({2, 3});
    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(events.kinds().size(), 1u);
    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(events.kinds().size(), 2u);
    EXPECT_EQ(pool_now(), endpoints({4, 5}));
    EXPECT_TRUE(watch.check_once());
}

TEST_F(HealthWatchTest, NoWorkingPoolBlocksWithTheKillSwitchAndNothingLeaks) {
    make_net({{}, {}, {}, {}});
    cache({0, 1, 2, 3});
    connect({0, 1});
    dies({0, 1, 2, 3});
    HealthWatch::Options o = watch_options();
    o.failures_before_action = 1;
    HealthWatch watch(o);
    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(events.kinds(), std::vector<std::string>{"blocked"});
    Status status = Connector().status();
    EXPECT_TRUE(status.blocked());
    EXPECT_EQ(status.session->port, port);
    EXPECT_EQ(sysproxy::local_target(), port);

    // Blocked, every node tried: the block stays, the same dead nodes are never tried again,
    // and a quick re-test of the cache is asked for once.
    const auto blocking_pid = status.session->pid;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(watch.check_once());
        EXPECT_TRUE(Connector().status().blocked()) << i;
    }
    EXPECT_EQ(Connector().status().session->pid, blocking_pid);
    EXPECT_EQ(events.kinds(), std::vector<std::string>{"blocked"});
    EXPECT_EQ(retests_asked, 1);

    // The best nodes come back and the re-test finds them: the block ends at the next check.
    dies({0, 1}, false);
    cache({0, 1, 2, 3});
    EXPECT_FALSE(watch.check_once());
    ASSERT_EQ(events.kinds().back(), "recovered");
    EXPECT_EQ(events.seen.back().reason, EventReason::block_ended);
    EXPECT_FALSE(Connector().status().blocked());

    // The next outage, even before a check passed after the recovery: the cache is re-tested
    // at once, not a minute later (nodes the last re-test found dead may live again).
    dies({0, 1});
    EXPECT_FALSE(watch.check_once());  // the untried 2 and 3 carry nothing: blocked again
    EXPECT_TRUE(Connector().status().blocked());
    EXPECT_FALSE(watch.check_once());  // nothing untried left
    EXPECT_EQ(retests_asked, 2);
    // In no state did a request through the local port reach an outside endpoint directly.
    EXPECT_EQ(net->direct_requests(), 0u);
    EXPECT_GT(net->health().requests().size(), 0u);
}

TEST_F(HealthWatchTest, WithoutTheKillSwitchTheConnectionIsRemoved) {
    make_net({{}, {}});
    cache({0, 1});
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    connect({0, 1});
    for (std::size_t i = 0; i < 2; ++i) net->node(i).set_behaviour(NodeBehaviour::dead);
    HealthWatch::Options o = watch_options();
    o.kill_switch = false;
    o.failures_before_action = 1;
    HealthWatch watch(o);
    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(events.kinds(), std::vector<std::string>{"fallback"});
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
}

TEST_F(HealthWatchTest, TheLoopChecksEveryIntervalUntilStopped) {
    make_net({{}, {}, {}});
    cache({0, 1, 2});
    Session record = connect({0, 1});
    HealthWatch::Options o = watch_options();
    o.interval_s = 0.2;
    HealthWatch watch(o);
    watch.start();
    EXPECT_TRUE(watch.running());
    ASSERT_TRUE(engine::process_guard::terminate(record.pid));
    ASSERT_TRUE(test::wait_until([&] { return !events.kinds().empty(); }, 20.0));
    watch.stop();
    EXPECT_FALSE(watch.running());
    EXPECT_EQ(events.kinds().front(), "recovered");
}

TEST_F(HealthWatchTest, ThreePoolDeathsInARowEachCarriedByAFreshPool) {
    make_net({{}, {}, {}, {}, {}, {}, {}, {}});
    cache({0, 1, 2, 3, 4, 5, 6, 7});
    connect({0, 1});
    HealthWatch::Options o = watch_options();
    o.failures_before_action = 1;
    HealthWatch watch(o);
    // Each death is followed by the next untried pool; the dead ones are never picked again
    // although the cache still lists them alive.
    const std::vector<std::vector<std::size_t>> pools = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
    for (std::size_t round = 0; round < 3; ++round) {
        dies(pools[round]);
        EXPECT_FALSE(watch.check_once());
        EXPECT_EQ(pool_now(), endpoints(pools[round + 1])) << round;
        EXPECT_TRUE(proxy_alive(port, 3.0));
        EXPECT_TRUE(watch.check_once());
    }
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"recovered", "recovered", "recovered"}));
    EXPECT_EQ(watch.failed_endpoints().size(), 6u);
    EXPECT_EQ(retests_asked, 0);
}

TEST_F(HealthWatchTest, AFailureOfTheReplacedSessionNeverCountsAgainstTheNewOne) {
    make_net({{}, {}, {}, {}});
    cache({0, 1, 2, 3});
    connect({0, 1});
    HealthWatch watch(watch_options());
    dies({0, 1});
    EXPECT_FALSE(watch.check_once());  // one failure of the first session
    // The user reconnects meanwhile, to a pool that is dead too: its first failure is its
    // first, and nothing is recovered yet.
    connect({2, 3});
    dies({2, 3});
    EXPECT_FALSE(watch.check_once());
    EXPECT_TRUE(events.kinds().empty());
    EXPECT_EQ(pool_now(), endpoints({2, 3}));
    EXPECT_NE(log_text().find("(подряд: 1, плохих 1 из 1)"), std::string::npos);
}

// The passive sign, with the stand-in: lines as the real engine writes them for failed
// connections of the user's traffic (tests/real_engine/failover_test.cpp shows them) are
// appended to the log the watch reads. The real-engine tier shows the engine writing them.
TEST_F(HealthWatchTest, ABurstOfFailedConnectionsInTheEngineLogBringsTheCheckForward) {
    make_net({{}, {}, {}, {}});
    cache({0, 1, 2, 3});
    connect({0, 1});
    const fs::path log_file = paths::app_dir() / "engine-watched.log";
    files::write_atomic(log_file,
                        "+0000 2026-01-01 10:00:00 ERROR [1 0ms] an old failure: "
                        "open connection to 1.2.3.4:443 using outbound/urltest[auto]\n");
    HealthWatch::Options o = watch_options();
    o.interval_s = 3600;  // only the log can bring the check within the test
    o.retry_after_s = 0.2;
    o.log_read_every_s = 0.05;
    o.engine_log = log_file;
    HealthWatch watch(o);
    watch.start();
    auto append = [&](const std::string& line) {
        std::FILE* f = std::fopen(log_file.string().c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs(line.c_str(), f);
        std::fclose(f);
    };
    const std::string failure =
        "+0000 2026-01-01 10:00:01 ERROR [2 1ms] connection: open connection to "
        "example.com:443 using outbound/urltest[auto]: dial tcp 127.0.0.9:1: connect: "
        "connection refused\n";
    dies({0, 1});
    // Two failures and a line of another kind are no burst: nothing happens.
    append(failure);
    append(failure);
    append("+0000 2026-01-01 10:00:01 INFO [3 0ms] inbound/mixed[in]: inbound connection\n");
    EXPECT_FALSE(test::wait_until([&] { return !events.kinds().empty(); }, 1.0));
    // The third is: the watch checks now, and (two failed checks in a row) moves the pool.
    append(failure);
    ASSERT_TRUE(test::wait_until([&] { return !events.kinds().empty(); }, 30.0));
    watch.stop();
    EXPECT_EQ(events.seen.front(),
              FailoverEvent::of(WatchEvent::recovered).with_endpoint(net->record(2).endpoint()));
    EXPECT_EQ(pool_now(), endpoints({2, 3}));
    EXPECT_EQ(watch.state(), HealthState::healthy);
}

}  // namespace
}  // namespace larkway::connection
