// The passive sign of a dead pool on the real engine: the engine's log names the user's
// connections through the pool that failed, and the health watch checks at once instead of at
// the end of its interval. Seen on this engine: a QUIC node (hysteria2) whose far side died
// passes the server's error back and each connection is logged; a TCP protocol's server that
// accepts and then closes (trojan, vless, vmess, shadowsocks whose far side died) ends the
// connection as if it had finished, which the engine logs at none of its warning levels, so
// only the watch's own interval finds that; a server that is gone altogether shows in every
// dial. The stand-in tier covers the watch's decision on bursts (health_watch_test).
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "app_setup.h"
#include "connection/connector.h"
#include "connection/failover/failed_connections.h"
#include "connection/failover/health_watch.h"
#include "connection/failover/probes.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/runtime.h"
#include "real_world.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::connection {
namespace {

using test::NodeBehaviour;
using test::RealProtocol;

class RealFailover : public ::testing::Test {
  protected:
    void SetUp() override {
        records = world.records();
        std::vector<Result> results;
        for (std::size_t i = 0; i < records.size(); ++i)
            results.push_back(test::working_result(records[i], 100.0 + 10.0 * i));
        state::save_results(results);
        port = engine::free_ports(1)[0];
    }
    void TearDown() override { Connector().stop(); }

    // Traffic of the user's own through the port until `done` says so, at most `seconds`.
    template <class Done>
    bool browse_until(Done done, double seconds) {
        return test::wait_until(
            [&] {
                proxy_alive(port, 2.0);
                exit_ip(port, 2.0);
                return done();
            },
            seconds);
    }
    static std::string engine_log() { return files::read(paths::engine_log_file()).value_or(""); }

    test::TempHome home;
    test::RealWorld world{{.nodes = {{.protocol = RealProtocol::hysteria2},
                                     {.protocol = RealProtocol::trojan_tls},
                                     {.protocol = RealProtocol::vless_reality_vision}}}};
    test::UseRealEngine engine;
    std::vector<Node> records;
    int port = 0;
};

TEST_F(RealFailover, ABurstOfFailedConnectionsMakesTheWatchCheckAtOnce) {
    Connector().start({records[0]}, {.port = port, .set_system_proxy = false});
    ASSERT_TRUE(proxy_alive(port, 5.0));
    std::mutex mutex;
    std::vector<FailoverEvent> events;
    HealthWatch::Options o;
    o.top = 1;
    o.interval_s = 3600;  // only the passive sign can bring a check within the test
    o.retry_after_s = 3600;
    o.probe_timeout_s = 3.0;
    o.second_probe_after_s = 0.2;
    o.stable = {2, 0.5, 5.0};
    o.on_event = [&](const FailoverEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    };
    HealthWatch watch(o);
    watch.start();

    world.net().node(0).set_behaviour(NodeBehaviour::dead);
    const bool moved = browse_until(
        [&] {
            std::lock_guard lock(mutex);
            return !events.empty();
        },
        90.0);
    watch.stop();
    ASSERT_TRUE(moved) << engine_log();
    EXPECT_EQ(events.front(),
              FailoverEvent::of(WatchEvent::recovered).with_endpoint(records[1].endpoint()));
    const Status status = Connector().status();
    ASSERT_TRUE(status.session);
    EXPECT_EQ(status.session->endpoints(), std::vector<std::string>{records[1].endpoint()});
    EXPECT_TRUE(proxy_alive(port, 5.0));
}

TEST_F(RealFailover, AServerThatIsGoneShowsInEveryConnectionOfAnyProtocol) {
    // Through a TCP protocol's node; then every server of the world goes at once.
    Connector().start({records[1]}, {.port = port, .set_system_proxy = false});
    ASSERT_TRUE(proxy_alive(port, 5.0));
    EngineLogReader reader(paths::engine_log_file());
    EXPECT_EQ(reader.new_failures(), 0u);  // what came before the reader is not counted
    ASSERT_EQ(::kill(world.server_pid(), SIGKILL), 0);
    std::size_t failures = 0;
    EXPECT_TRUE(browse_until(
        [&] {
            failures += reader.new_failures();
            return failures >= 3;
        },
        30.0))
        << engine_log();
}

}  // namespace
}  // namespace larkway::connection
