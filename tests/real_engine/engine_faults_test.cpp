// What the real engine does when its start goes wrong, against real protocol servers: another
// program on the connection's port (the engine dies on its bind while the other program
// answers in its place) and a node whose document the engine refuses. The stand-in tier
// covers an engine that cannot run at all, one that hangs at start, and a start it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_setup.h"
#include "connection/connector.h"
#include "connection/failover/health_watch.h"
#include "connection/failover/verified_connect.h"
#include "connection/sysproxy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/config.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "https_server.h"
#include "proxy_settings.h"
#include "real_setup.h"
#include "wait_until.h"

namespace larkway::connection {
namespace {

namespace fs = std::filesystem;
using test::RealProtocol;

class RealEngineFaults : public test::RealEngineTest {
  protected:
    RealEngineFaults()
        : RealEngineTest({.nodes = {{.protocol = RealProtocol::trojan_tls},
                                    {.protocol = RealProtocol::shadowsocks_2022},
                                    {.protocol = RealProtocol::vless_reality_vision}}}) {}
};

// Another local HTTP proxy on the port answers every probe with 204 at once, while the
// engine dies with "bind: address already in use": the connect must fail naming the
// conflict, and the system proxy must never be pointed at the other program.
TEST_F(RealEngineFaults, AnotherProgramOnThePortFailsTheConnectNamingIt) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    test::HttpServer other;
    other.fallback([](const test::HttpRequest&) { return test::HttpReply{.status = 204}; });
    VerifiedConnectOptions o;
    o.pool_size = 2;
    o.port = other.port();
    o.probe = {2, 0.5, 5.0};
    try {
        connect_verified(o);
        FAIL() << "connected through another program's listener";
    } catch (const PortTaken& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "порт 127.0.0.1:" + std::to_string(other.port()) + " занят другой программой"))
            << e.what();
    }
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_EQ(sysproxy::local_target(), std::nullopt);
    EXPECT_FALSE(test::engine_running());
    EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
    // The other program saw nothing of ours: no probe was taken for the engine's answer.
    EXPECT_TRUE(other.requests().empty());
}

// The real engine refuses a node's uTLS fingerprint while building the document: its check
// names the outbound, the node is left out, and the rest of the pool connects.
TEST_F(RealEngineFaults, ANodeTheRealEngineRefusesIsLeftOutAndTheRestConnect) {
    std::vector<Node> pool = {records[0], records[1]};
    pool[0].outbound["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "no-such-browser"}};
    const int port = engine::free_ports(1)[0];
    Session record = Connector().start(pool, {.port = port, .set_system_proxy = false});
    ASSERT_EQ(record.nodes.size(), 1u);
    EXPECT_EQ(record.nodes[0].endpoint, records[1].endpoint());
    EXPECT_TRUE(proxy_alive(port));
    const std::string log = files::read(paths::log_file()).value_or("");
    EXPECT_NE(log.find("unknown uTLS fingerprint: no-such-browser"), std::string::npos) << log;
}

// What the real engine prints when its start fails is kept: it goes to standard error only
// (its own log file never gets it), and its fatal line is what the failure quotes.
TEST_F(RealEngineFaults, TheRealEnginesFatalStartErrorIsKept) {
    test::HttpServer other;
    const fs::path err_file = paths::engine_error_file();
    fs::create_directories(err_file.parent_path());
    const int pid = engine::spawn_detached(
        paths::engine_file(),
        engine::blocking_config(other.port(), Mode::proxy, paths::engine_log_file()),
        paths::active_config_file(), true, err_file);
    engine::process_guard::adopt(pid);
    ASSERT_TRUE(test::wait_until([&] { return !engine::process_guard::alive(pid); }, 30.0));
    const std::string said = files::read(err_file).value_or("");
    EXPECT_EQ(engine::detail::fatal_line(said),
              "start service: start inbound/mixed[in]: listen tcp 127.0.0.1:" +
                  std::to_string(other.port()) + ": bind: address already in use")
        << said;
    EXPECT_EQ(files::read(paths::engine_log_file()).value_or("").find("address already in use"),
              std::string::npos);
}

}  // namespace
}  // namespace larkway::connection
