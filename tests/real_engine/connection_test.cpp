// The connection on the real engine, against real protocol servers: the verified connect, a
// pool that dies and is replaced, the kill switch when nothing works (nothing goes direct),
// and the user's own proxy setting given back byte for byte. The stand-in tier covers the
// same paths with SOCKS5 nodes, and what the real engine cannot show cheaply: an engine that
// hangs at start, crashes, or is killed at a chosen moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app_setup.h"
#include "connection/connector.h"
#include "connection/failover/health_watch.h"
#include "connection/failover/verified_connect.h"
#include "connection/sysproxy.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "proxy_settings.h"
#include "real_setup.h"

namespace larkway::connection {
namespace {

namespace fs = std::filesystem;
using test::NodeBehaviour;
using test::RealProtocol;

struct Events {
    std::mutex mutex;
    std::vector<std::string> kinds;
    EventCb callback() {
        return [this](const FailoverEvent& event) {
            std::lock_guard lock(mutex);
            kinds.push_back(event_name(event.kind));
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return kinds;
    }
};

constexpr StableProbe QUICK{2, 0.5, 5.0};

class RealConnection : public test::RealEngineTest {
  protected:
    // Pools of two, best first: the first pool mixes TCP and QUIC protocols, so do the next.
    RealConnection()
        : RealEngineTest({.nodes = {{.protocol = RealProtocol::vless_reality_vision},
                                    {.protocol = RealProtocol::hysteria2_salamander},
                                    {.protocol = RealProtocol::trojan_tls},
                                    {.protocol = RealProtocol::shadowsocks_2022},
                                    {.protocol = RealProtocol::vmess_ws_tls},
                                    {.protocol = RealProtocol::vless_ws_tls}}}) {}
    void SetUp() override { port = engine::free_ports(1)[0]; }

    std::vector<std::string> addresses(std::initializer_list<std::size_t> indices) {
        std::vector<std::string> out;
        for (std::size_t i : indices) out.push_back(records.at(i).server);
        return out;
    }
    void dies(std::initializer_list<std::size_t> indices) {
        for (std::size_t i : indices) world.net().node(i).set_behaviour(NodeBehaviour::dead);
    }
    static bool in(const std::vector<std::string>& set, const std::string& value) {
        return std::find(set.begin(), set.end(), value) != set.end();
    }

    Events events;
    int port = 0;
};

TEST_F(RealConnection, AVerifiedConnectCarriesTrafficAndDisconnectGivesBackTheUsersProxy) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    VerifiedConnectOptions o;
    o.pool_size = 2;
    o.port = port;
    o.probe = QUICK;
    o.on_event = events.callback();
    Session record = connect_verified(o);
    EXPECT_TRUE(events.seen().empty());  // the first pool carried traffic at once
    ASSERT_EQ(record.nodes.size(), 2u);
    EXPECT_EQ(record.nodes[0].endpoint, records[0].endpoint());
    EXPECT_EQ(record.nodes[1].endpoint, records[1].endpoint());
    EXPECT_TRUE(test::engine_running());
    EXPECT_TRUE(proxy_alive(port));
    EXPECT_TRUE(in(addresses({0, 1}), exit_ip(port)));
    EXPECT_EQ(sysproxy::local_target(), port);
    EXPECT_NE(test::proxy_settings_seen_by_others(), users);

    EXPECT_TRUE(Connector().stop());
    EXPECT_FALSE(test::engine_running());
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_EQ(world.net().direct_requests(), 0u);
}

TEST_F(RealConnection, ADeadPoolIsReplacedAndWhenNothingWorksTheKillSwitchLeaksNothing) {
    Connector().start({records[0], records[1]}, {.port = port});
    ASSERT_TRUE(proxy_alive(port));
    HealthWatch::Options o;
    o.top = 2;
    o.on_event = events.callback();
    o.probe_timeout_s = 3.0;
    o.second_probe_after_s = 0.1;
    o.stable = QUICK;
    o.failures_before_action = 1;
    HealthWatch watch(o);
    EXPECT_TRUE(watch.check_once());

    // The pool's far side dies (the servers still answer their protocol): replaced by the
    // next two, which carry traffic through the same port.
    dies({0, 1});
    EXPECT_FALSE(watch.check_once());
    ASSERT_EQ(events.seen(), std::vector<std::string>{"recovered"});
    Status status = Connector().status();
    ASSERT_TRUE(status.session);
    EXPECT_EQ(status.session->port, port);
    EXPECT_EQ(status.session->endpoints(),
              (std::vector<std::string>{records[2].endpoint(), records[3].endpoint()}));
    EXPECT_TRUE(proxy_alive(port));
    EXPECT_TRUE(in(addresses({2, 3}), exit_ip(port)));
    EXPECT_TRUE(watch.check_once());

    // Everything dies: the port is blocked, and requests through it reach nothing directly.
    dies({2, 3, 4, 5});
    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(events.seen().back(), "blocked");
    EXPECT_TRUE(Connector().status().blocked());
    EXPECT_EQ(sysproxy::local_target(), port);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(proxy_alive(port, 2.0));
    EXPECT_EQ(world.net().direct_requests(), 0u);
    EXPECT_GT(world.net().health().requests().size(), 0u);
}

}  // namespace
}  // namespace larkway::connection
