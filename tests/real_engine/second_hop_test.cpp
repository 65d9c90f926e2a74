// The second hop on the real engine, through a real WireGuard peer behind real protocol
// servers (real_world.h): every name a connection asks for is looked up through the hop
// alone, the connect waits for a hop that comes up late, and a hop that never stands is named
// in the failure instead of the nodes. The stand-in tier has no WireGuard at all; the
// documents' shape is checked by the real engine's `check` in documents_test.cpp.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "connection/connector.h"
#include "connection/failover/health_watch.h"
#include "connection/failover/verified_connect.h"
#include "connection/second_hop.h"
#include "connection/sysproxy.h"
#include "core/files.h"
#include "core/paths.h"
#include "dns_wire.h"
#include "engine/runtime.h"
#include "https_env.h"
#include "https_server.h"
#include "net/endpoints.h"
#include "net/net.h"
#include "net_namespace.h"
#include "proxy_settings.h"
#include "real_setup.h"
#include "socks_wire.h"
#include "wait_until.h"

namespace larkway::connection {
namespace {

using test::RealProtocol;

constexpr const char* SYSTEM_RESOLVER = "127.0.0.53";

// UDP-capable protocols over TCP and QUIC: the hop's tunnel is UDP.
const std::vector<test::RealNodeSpec> POOL = {{.protocol = RealProtocol::trojan_tls},
                                              {.protocol = RealProtocol::shadowsocks_2022},
                                              {.protocol = RealProtocol::hysteria2}};

VerifiedConnectOptions hop_options(const test::RealWorld& world, int port) {
    VerifiedConnectOptions o;
    o.pool_size = 2;
    o.port = port;
    o.system_proxy = false;
    o.probe = {2, 0.5, 8.0};
    o.second_hop = second_hop::parse_conf(world.hop_conf(), "world.conf");
    return o;
}

// Through the connection's port: the body, or the failure.
std::string fetch(int port, const std::string& url) {
    net::Request request;
    request.url = url;
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.timeout = 15.0;
    request.reuse = false;
    net::Response response = net::perform(request);
    return response.ok() ? response.body : response.failure_text();
}

std::string logs() {
    return files::read(paths::log_file()).value_or("") +
           files::read(paths::engine_log_file()).value_or("");
}

bool under_world_domain(const std::string& name) {
    return name.ends_with(std::string(".") + test::HOP_DOMAIN);
}

// A world with a hop; its endpoints reached by name through the hop only.
std::unique_ptr<test::RealSetup> hop_setup(bool hop_later) {
    auto setup = std::make_unique<test::RealSetup>(
        test::RealWorldOptions{.nodes = POOL, .wireguard_peer = true, .hop_later = hop_later});
    test::set_endpoints(setup->world.hop_endpoints());
    reload_endpoints();
    return setup;
}

// The computer's resolver (inside a namespace of the test's own) writes down what reaches it.
// Through the hop, the connection's probes and a site the test asks for by name are looked up
// by the hop's DNS server alone: the computer's resolver hears none of the world's names, in
// clear or otherwise, and the site sees the request come from the hop's exit.
class RealSecondHopDns : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = test::namespace_unavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        inside = test::run_here_or_in_namespace({.resolver = SYSTEM_RESOLVER});
    }
    bool inside = false;
};

TEST_F(RealSecondHopDns, NamesAreLookedUpOnlyThroughTheHop) {
    if (!inside) return;
    test::LoggingResolver resolver(SYSTEM_RESOLVER);
    // The logging resolver is the computer's: a name asked of the system reaches it.
    addrinfo* found = nullptr;
    EXPECT_NE(::getaddrinfo("before.sim.test", "80", nullptr, &found), 0);
    if (found) ::freeaddrinfo(found);
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto names = resolver.names();
            return std::find(names.begin(), names.end(), "before.sim.test") != names.end();
        },
        10.0));

    auto setup = hop_setup(false);
    test::RealWorld& world = setup->world;
    test::HttpServer site;
    site.route("/", test::HttpReply::text("through the hop"));
    const int port = engine::free_ports(1)[0];
    Session record = connect_verified(hop_options(world, port));
    EXPECT_TRUE(record.second_hop);

    const std::string url = "http://only-through-hop.sim.test:" + std::to_string(site.port()) + "/";
    EXPECT_EQ(fetch(port, url), "through the hop") << logs() << world.hop_log();
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].peer_address, world.hop_exit());

    const std::vector<std::string> asked = world.hop_names();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "only-through-hop.sim.test"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "world.sim.test"), asked.end());
    for (const std::string& name : resolver.names())
        EXPECT_TRUE(name == "before.sim.test" || !under_world_domain(name)) << name << logs();
    // The connect's own probes came through the hop (the pool's health checks of its nodes
    // come from the nodes).
    std::size_t through_hop = 0;
    for (const test::HttpRequest& r : world.net().health().requests())
        through_hop += r.peer_address == world.hop_exit();
    EXPECT_GE(through_hop, 2u);
    EXPECT_EQ(world.net().direct_requests(), 0u);
}

// A hop's server that is not up when the connect starts: the client's handshakes reach its
// port and get no answer. One that comes up while the connect waits is waited for; one that
// never does fails the connect naming its server, and the nodes are not blamed.
class RealSecondHopStart : public ::testing::Test {
  protected:
    void SetUp() override {
        setup = hop_setup(true);
        // The hop's port, held silent: what reaches it is counted.
        silent = test::bind_udp("0.0.0.0", setup->world.hop_port());
        port = engine::free_ports(1)[0];
    }

    // Datagrams that reached the silent port so far (read and counted).
    std::size_t handshakes() {
        char buffer[2048];
        while (::recv(silent.get(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++seen;
        return seen;
    }

    std::unique_ptr<test::RealSetup> setup;
    test::Fd silent;
    std::size_t seen = 0;
    int port = 0;
};

TEST_F(RealSecondHopStart, AHopThatComesUpLateIsWaitedFor) {
    test::RealWorld& world = setup->world;
    VerifiedConnectOptions o = hop_options(world, port);
    o.attempts = 1;
    Session record;
    std::string failure;
    std::thread connect([&] {
        try {
            record = connect_verified(o);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // The hop comes up only once the client has tried it twice in vain (WireGuard repeats a
    // handshake every 5 s), well inside the connect's wait. (Started on this thread: the
    // world's processes end with the thread that made them.)
    const bool tried = test::wait_until([&] { return handshakes() >= 2; }, 60.0);
    silent.reset();
    if (tried) world.start_hop();
    connect.join();
    ASSERT_TRUE(tried);
    ASSERT_EQ(failure, "") << logs() << world.hop_log();
    EXPECT_TRUE(record.second_hop);
    // Sites see the hop's exit, not a node.
    const std::string trace =
        fetch(port, "https://world.sim.test:" + std::to_string(world.net().trace().port()) +
                        "/cdn-cgi/trace");
    EXPECT_NE(trace.find("\nip=" + world.hop_exit() + "\n"), std::string::npos) << trace;
}

TEST_F(RealSecondHopStart, AHopThatNeverStandsIsNamedInTheFailure) {
    test::RealWorld& world = setup->world;
    VerifiedConnectOptions o = hop_options(world, port);
    o.attempts = 2;
    try {
        connect_verified(o);
        FAIL() << "connected without the hop";
    } catch (const NoWorkingPool& e) {
        EXPECT_TRUE(e.second_hop_down());
        EXPECT_EQ(std::string(e.what()),
                  second_hop_down_message("127.0.0.1:" + std::to_string(world.hop_port()), 15));
        EXPECT_FALSE(e.blocked());
    }
    // Both pools tried it: the client's handshakes reached the hop's port through them.
    EXPECT_GE(handshakes(), 2u);
    EXPECT_FALSE(test::engine_running());
    const std::string log = files::read(paths::log_file()).value_or("");
    EXPECT_NE(log.find("второй туннель (WireGuard 127.0.0.1:" + std::to_string(world.hop_port()) +
                       ") не поднялся"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("трафик не идёт ни через один узел пула"), std::string::npos) << log;
}

// The hop's wait running out during a connect that set the system proxy: the user's own
// setting comes back, or with the kill switch on the proxy stays on the blocked port (and a
// disconnect then gives the setting back).
TEST_F(RealSecondHopStart, AHopThatNeverStandsGivesTheProxyBackOrLeavesItBlocked) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    for (bool block : {false, true}) {
        SCOPED_TRACE(block ? "kill switch" : "no kill switch");
        VerifiedConnectOptions o = hop_options(setup->world, port);
        o.attempts = 1;
        o.system_proxy = true;
        o.block_on_failure = block;
        try {
            connect_verified(o);
            FAIL() << "connected without the hop";
        } catch (const NoWorkingPool& e) {
            EXPECT_TRUE(e.second_hop_down());
            EXPECT_EQ(e.blocked(), block);
        }
        if (block) {
            EXPECT_TRUE(Connector().status().blocked());
            EXPECT_TRUE(test::engine_running());
            EXPECT_EQ(sysproxy::local_target(), port);
            EXPECT_NE(test::proxy_settings_seen_by_others(), users);
            // The blocked port passes nothing: no site answers through it.
            const std::string trace = fetch(
                port, "https://world.sim.test:" +
                          std::to_string(setup->world.net().trace().port()) + "/cdn-cgi/trace");
            EXPECT_EQ(trace.find("\nip="), std::string::npos) << trace;
            EXPECT_EQ(setup->world.net().direct_requests(), 0u);
            EXPECT_TRUE(Connector().stop());
        }
        EXPECT_FALSE(test::engine_running());
        EXPECT_FALSE(std::filesystem::exists(paths::session_file()));
        EXPECT_EQ(test::proxy_settings_seen_by_others(), users) << logs();
    }
}

}  // namespace
}  // namespace larkway::connection
