// The connector against the engine stand-in and simulated nodes: the session record, the
// system proxy across reconnections and mode switches, clean-up of what a killed engine
// leaves, strays, and an engine that never opens its port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_setup.h"
#include "connection/connector.h"
#include "connection/sysproxy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/socket.h"
#include "core/state.h"
#include "engine/config.h"
#include "engine/process.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "proxy_settings.h"
#include "scoped_env.h"
#include "sim_internet.h"
#include "sim_process.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::connection {
namespace {

namespace fs = std::filesystem;
namespace guard = engine::process_guard;
using test::SimInternet;

// A system with or without TUN, where this process has administrator rights or not.
ConnectorSystem system_with(bool tun_supported, bool admin) {
    // Starts from the real system and replaces only two answers. The lambda copies the flag,
    // because the parameter is gone by the time the connector asks.
    ConnectorSystem system = real_system();
    system.tun_supported = tun_supported;
    system.is_admin = [admin] { return admin; };
    return system;
}

ConnectorSystem tun_allowed() {
    return system_with(true, true);
}

class ConnectorTest : public ::testing::Test {
  protected:
    // The port is chosen once per test, so repeated starts through on_port() compete for the same
    // one and a reconnection has to free it first.
    void SetUp() override {
        test::install_engine();
        test::reset_proxy_settings();
        port = engine::free_ports(1)[0];
    }
    // A fresh connector can do this because the session is found through its record on disk, not
    // through the object that started it. TearDown runs before the members are destroyed, so the
    // app folder and the nodes still exist here.
    void TearDown() override { Connector().stop(); }  // no engine outlives its app folder

    // Overwrites only the port, so each test names just the options it is about.
    ConnectOptions on_port(ConnectOptions options = {}) const {
        options.port = port;
        return options;
    }

    // Members are built in this order and destroyed in reverse, so the temporary home exists
    // before the simulated nodes and outlasts them.
    test::TempHome home;
    SimInternet net{{.nodes = {{.country = "DE"}, {.country = "NL"}}}};
    int port = 0;
};

TEST_F(ConnectorTest, ReconnectingKeepsTheUsersOwnProxyAndThePort) {
    test::set_users_own_proxy();
    // Taken before the first start; every later comparison with it asks whether the user's setting
    // came back exactly.
    const std::string users = test::proxy_settings_seen_by_others();
    Connector connector;
    Session first = connector.start(net.records(), on_port());
    EXPECT_TRUE(first.system_proxy);
    EXPECT_EQ(first.previous_proxy["http"]["host"], "proxy.corp");
    Session record = first;
    // On a reconnection the system proxy already points at this program. The user's setting must
    // therefore be carried over from the earlier record; reading it from the system again would
    // store the program's own address as the user's, and stop() would then restore a dead port.
    for (int i = 0; i < 3; ++i) {
        int old_pid = record.pid;
        record = connector.start(net.records(), on_port());
        EXPECT_EQ(record.previous_proxy, first.previous_proxy) << i;
        EXPECT_EQ(sysproxy::local_target(), port) << i;
        // The previous engine has to be gone, since the new one listens on the same port.
        EXPECT_FALSE(guard::alive(old_pid)) << i;
    }
    Json status = connector.status().to_json();
    EXPECT_TRUE(status["running"].get<bool>()) << status.dump();
    EXPECT_EQ(status["proxy_url"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(status["nodes"].size(), 2u);
    // The whole object is compared, so a status node holds the name, endpoint and protocol and
    // nothing more, the password included.
    EXPECT_EQ(status["nodes"][0], (Json{{"name", net.records()[0].name},
                                        {"endpoint", net.records()[0].endpoint()},
                                        {"protocol", "trojan"}}));

    // True means there was a session to end. Afterwards both the record and the proxy claim are
    // gone, and the status shrinks to two fields.
    EXPECT_TRUE(connector.stop());
    EXPECT_FALSE(guard::alive(record.pid));
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
    EXPECT_EQ(connector.status().to_json(),
              (Json{{"running", false}, {"orphaned_proxy", nullptr}}));
}

TEST_F(ConnectorTest, TheRecordHoldsItsFieldsInOrder) {
    Connector connector;
    Json record = connector.start(net.records(), on_port({.set_system_proxy = false})).to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "mode", "started_at", "nodes",
                                              "blocking", "system_proxy", "previous_proxy"}));
    EXPECT_EQ(state::load_session(), record);
    EXPECT_EQ(Session::from_json(record).to_json(), record);

    Json hop = {{"type", "wireguard"},
                {"tag", "hop2"},
                {"detour", "auto"},
                {"address", {"10.0.0.2/32"}},
                {"private_key", "x"}};
    record = connector.start(net.records(), on_port({.set_system_proxy = false, .second_hop = hop}))
                 .to_json();
    EXPECT_EQ(record["second_hop"], true);
    EXPECT_EQ(state::load_session()["second_hop"], true);

    record = connector.start_blocking(on_port({.set_system_proxy = false})).to_json();
    EXPECT_TRUE(record["blocking"].get<bool>());
    EXPECT_EQ(record["nodes"], Json::array());
    EXPECT_FALSE(record.contains("second_hop"));
    EXPECT_TRUE(connector.status().running);

    // A record damaged by hand still names what it can.
    Session damaged = Session::from_json(Json{
        {"pid", "12"}, {"port", 2000}, {"mode", "bridge"}, {"nodes", {1, {{"endpoint", "h:1"}}}}});
    EXPECT_EQ(damaged.pid, 0);
    EXPECT_EQ(damaged.port, 2000);
    EXPECT_EQ(damaged.mode, Mode::proxy);
    EXPECT_EQ(damaged.endpoints(), std::vector<std::string>{"h:1"});
}

TEST_F(ConnectorTest, RefusedStartsChangeNothing) {
    test::set_users_own_proxy();
    Json record = Connector().start(net.records(), on_port()).to_json();
    const std::string ours = test::proxy_settings_seen_by_others();
    struct Case {
        const char* what;
        ConnectorSystem system;
        std::vector<Node> nodes;
        Mode mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no nodes", tun_allowed(), {}, Mode::proxy, "нечего подключать: список узлов пуст"},
        {"TUN without rights", system_with(true, false), net.records(), Mode::tun,
         "режим TUN требует прав администратора"},
        {"TUN where the system has none", system_with(false, true), net.records(), Mode::tun,
         "режим TUN на этой системе не поддерживается — подключись в режиме прокси"},
    };
    for (const auto& c : cases) {
        try {
            Connector(c.system).start(c.nodes, on_port({.mode = c.mode}));
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
        EXPECT_EQ(state::load_session(), record) << c.what;
        EXPECT_TRUE(guard::alive(record["pid"].get<int>())) << c.what;
        EXPECT_EQ(test::proxy_settings_seen_by_others(), ours) << c.what;
    }
}

TEST_F(ConnectorTest, LeavingTheSystemWideProxyGivesTheUsersSettingBack) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    for (const ConnectOptions& next :
         {ConnectOptions{.set_system_proxy = false}, ConnectOptions{.mode = Mode::tun}}) {
        Connector connector(tun_allowed());
        connector.start(net.records(), on_port());
        EXPECT_NE(test::proxy_settings_seen_by_others(), users);
        Session record = connector.start(net.records(), on_port(next));
        EXPECT_EQ(test::proxy_settings_seen_by_others(), users) << mode_text(next.mode);
        EXPECT_FALSE(record.system_proxy);
        EXPECT_TRUE(record.previous_proxy.is_null());
        EXPECT_TRUE(connector.status().running);
        EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
        // Nothing of the system proxy is this session's to undo.
        EXPECT_TRUE(connector.stop());
        EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    }
}

// Quitting closes the connector: work that did not end in time (a recovery, a connect, the
// background rescan, each with its own copy) cannot point the system proxy here again after
// the user's setting went back.
TEST_F(ConnectorTest, AClosedConnectorAndItsCopiesStartNothingMore) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    Connector connector;
    const Connector copy = connector;  // as the health watch holds it
    connector.start(net.records(), on_port());
    EXPECT_TRUE(connector.close());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_THROW(copy.start(net.records(), on_port()), Cancelled);
    EXPECT_THROW(copy.start_blocking(on_port()), Cancelled);
    EXPECT_THROW(connector.start(net.records(), on_port()), Cancelled);
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
    // Another connector of the same process (the next window) is not closed.
    EXPECT_TRUE(Connector().start(net.records(), on_port()).system_proxy);
}

// The user points the system proxy at a proxy of their own while connected: that newer
// setting is theirs, whether the connection ends (a disconnect, the blocking engine's too) or
// is replaced (a recovery, which then gives the newer one back at its end).
TEST_F(ConnectorTest, AProxyTheUserChangedWhileConnectedIsTheirs) {
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "pool");
        test::set_users_own_proxy();
        Connector connector;
        if (blocking)
            connector.start_blocking(on_port());
        else
            connector.start(net.records(), on_port());
        test::set_users_proxy("newcorp.example", 8080);
        const std::string newer = test::proxy_settings_seen_by_others();
        EXPECT_TRUE(connector.stop());
        EXPECT_EQ(test::proxy_settings_seen_by_others(), newer);
        EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
        EXPECT_FALSE(fs::exists(paths::session_file()));
        EXPECT_EQ(connector.status().orphaned_proxy, std::nullopt);
    }
    EXPECT_NE(files::read(paths::log_file()).value_or("").find("оставляю новую настройку"),
              std::string::npos);

    // A reconnect after the change takes the newer setting as the user's own.
    test::set_users_own_proxy();
    Connector connector;
    connector.start(net.records(), on_port());
    test::set_users_proxy("newcorp.example", 8080);
    const std::string newer = test::proxy_settings_seen_by_others();
    Session again = connector.start(net.records(), on_port());
    EXPECT_TRUE(again.system_proxy);
    EXPECT_EQ(again.previous_proxy["https"]["host"], "newcorp.example");
    EXPECT_EQ(sysproxy::local_target(), port);
    EXPECT_TRUE(connector.stop());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), newer);
}

// The same when the user's newer setting is automatic (a PAC file): it stands at the end.
TEST_F(ConnectorTest, AnAutomaticProxyTheUserSetWhileConnectedIsTheirs) {
    test::set_users_own_proxy();
    Connector connector;
    connector.start(net.records(), on_port());
    test::set_users_auto_proxy("http://wpad.corp/proxy.pac");
    const std::string newer = test::proxy_settings_seen_by_others();
    EXPECT_TRUE(connector.stop());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), newer);
    EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
}

TEST_F(ConnectorTest, ALocalProxyThisProgramDidNotSetIsLeftAsItIs) {
    // The user's own proxy program on 127.0.0.1, stopped (nothing listens), and the same
    // program running: neither is an orphan, whatever the connector is asked.
    Connector connector;
    // Sets the proxy directly, without a connector, so there is no claim. A local address alone
    // must not be taken as proof that the proxy belongs to this program.
    sysproxy::enable("127.0.0.1", port);
    const std::string users = test::proxy_settings_seen_by_others();
    EXPECT_EQ(connector.status().orphaned_proxy, std::nullopt);
    EXPECT_EQ(connector.release_orphaned_proxy(), std::nullopt);
    // False, because there is neither a session nor a claim to clean up.
    EXPECT_FALSE(connector.stop());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);

    int live_port = 0;
    sock::Handle listener = sock::bind_free_port(live_port);
    // A bound socket refuses connections until it listens, so this call is what makes the port
    // look like a running proxy program.
    ASSERT_EQ(::listen(static_cast<int>(listener), 4), 0);
    sysproxy::enable("127.0.0.1", live_port);
    EXPECT_EQ(connector.status().orphaned_proxy, std::nullopt);
    EXPECT_FALSE(connector.stop());
    EXPECT_EQ(sysproxy::local_target(), live_port);
    sock::close(listener);
}

TEST_F(ConnectorTest, AProxyThisProgramLeftOnADeadPortGetsTheUsersSettingBack) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    Connector connector;
    Session record = connector.start(net.records(), on_port());
    // The engine and its record are lost (a crash, a damaged app folder): the claim remains.
    ASSERT_TRUE(guard::terminate(record.pid));
    // Without the record, the claim file is the only thing left that ties the dead port to this
    // program and still knows the user's setting.
    state::clear_session();
    // No session is left to end, so the answer is false, and the request to keep the system proxy
    // leaves the orphan in place for the next two checks.
    EXPECT_FALSE(connector.stop(/*keep_system_proxy=*/true));
    EXPECT_EQ(connector.status().orphaned_proxy, port);
    // Returns the port it released. The second stop() below finds nothing more to do and must not
    // disturb the restored setting.
    EXPECT_EQ(connector.release_orphaned_proxy(), port);
    // The user's own setting, not merely "off".
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
    EXPECT_FALSE(connector.stop());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
}

TEST_F(ConnectorTest, StartUpRepairsLeaveALiveBrowserOnlySessionAlone) {
    Connector connector;
    // This session does not own the system proxy, so it holds no claim either. The repair must not
    // connect it with the dead local proxy set next.
    Session browser = connector.start(net.records(), on_port({.set_system_proxy = false}));
    // Beside it, a dead local proxy of someone else's.
    const int dead = engine::free_ports(1)[0];
    sysproxy::enable("127.0.0.1", dead);
    EXPECT_EQ(connector.release_orphaned_proxy(), std::nullopt);
    EXPECT_TRUE(connector.status().running);
    EXPECT_TRUE(guard::alive(browser.pid));
    EXPECT_EQ(sysproxy::local_target(), dead);
}

TEST_F(ConnectorTest, AReconnectWhoseEngineNeverOpensItsPortKeepsTheUsersSetting) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    Connector connector;
    Session first = connector.start(net.records(), on_port());
    {
        // The variable holds only within this block and reaches the engine started inside it. The
        // first engine was started before it and runs normally.
        test::ScopedEnv slow("FAKE_SINGBOX_STARTUP_DELAY", "30");
        // The failure comes late: by now the first engine has been stopped, as the check of its
        // process ID below shows, so the connector cannot simply return to the old session.
        EXPECT_THROW(connector.start(net.records(), on_port()), EngineStartError);
    }
    // The record stays, with no engine, still holding the user's own setting; the system
    // proxy still points at the port (no traffic leaves directly meanwhile).
    Status status = connector.status();
    // The following lines read the session, so the test has to end here if there is none.
    ASSERT_TRUE(status.session);
    EXPECT_FALSE(status.running);
    // Process ID 0 marks a record with no engine behind it. The record is kept because it carries
    // the setting that stop() has to give back.
    EXPECT_EQ(status.session->pid, 0);
    EXPECT_TRUE(status.session->system_proxy);
    EXPECT_EQ(status.session->previous_proxy, first.previous_proxy);
    EXPECT_EQ(sysproxy::local_target(), port);
    EXPECT_FALSE(guard::alive(first.pid));

    // True although no engine runs: ending the record and restoring the proxy counts as stopping.
    EXPECT_TRUE(connector.stop());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
}

TEST_F(ConnectorTest, AMissingEngineIsFoundBeforeTheRunningOneIsStopped) {
    Connector connector;
    Session running = connector.start(net.records(), on_port());
    // The running engine survives the removal of its file, since the system keeps the program
    // image of a live process. Only the next start can notice the loss.
    fs::remove(paths::engine_file());
    // Looking for the file has to come before the old engine is stopped; in the other order a
    // failed reconnection would also cost the user the connection that still worked.
    EXPECT_THROW(connector.start(net.records(), on_port()), EngineMissing);
    EXPECT_TRUE(guard::alive(running.pid));
    EXPECT_TRUE(connector.status().running);
}

TEST_F(ConnectorTest, ARecordWhoseEngineDiedIsReportedAndCleanedUp) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    Connector connector;
    Json record = connector.start(net.records(), on_port()).to_json();
    // Ends the engine behind the connector's back, so the record still names a process that is
    // gone.
    ASSERT_TRUE(guard::terminate(record["pid"].get<int>()));
    Json status = connector.status().to_json();
    EXPECT_FALSE(status["running"].get<bool>());
    // A dead engine does not empty the status: the recorded process ID, nodes and address are
    // still reported, only running turns false.
    EXPECT_EQ(status["pid"], record["pid"]);
    EXPECT_EQ(status["nodes"], record["nodes"]);
    EXPECT_EQ(status["proxy_url"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(connector.stop());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_FALSE(fs::exists(paths::session_file()));

    // A record that outlived a reboot may name a process ID another program has since: that
    // program is never ended in the engine's stead.
    engine::Process other = engine::Process::start({"/bin/sleep", "30"});
    // A copy of the real record with two changes. The process ID now belongs to a live foreign
    // program, and the system proxy is off, so that stop() is left with the process alone to
    // decide about.
    Json stale = record;
    stale["pid"] = other.pid();
    stale["system_proxy"] = false;
    state::save_session(stale);
    // That a process with this ID is alive is not enough; it also has to be the engine.
    EXPECT_FALSE(connector.status().running);
    EXPECT_TRUE(connector.stop());
    // An empty answer means sleep has not exited, so stop() removed the record without ending the
    // process.
    EXPECT_FALSE(other.poll().has_value());
    // The process is this program's own child: it has to be ended first and then waited for, or
    // wait() would last until the 30 seconds are over.
    other.kill();
    other.wait();
}

TEST_F(ConnectorTest, AnEngineThatNeverOpensItsPortIsEnded) {
    test::ScopedEnv slow("FAKE_SINGBOX_STARTUP_DELAY", "30");
    Connector connector;
    try {
        connector.start(net.records(), on_port());
        FAIL() << "no error";
    } catch (const EngineStartError& e) {
        EXPECT_EQ(std::string(e.what()), "sing-box не запустился. Подробности: " +
                                             files::path_text(paths::engine_error_file()) + " и " +
                                             files::path_text(paths::engine_log_file()));
    }
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
    EXPECT_EQ(sysproxy::local_target(), std::nullopt);
    const std::string engine = detail::comparable_path(files::path_text(paths::engine_file()));
    for (const auto& entry : guard::processes())
        EXPECT_NE(detail::comparable_path(guard::image_path(entry.pid).value_or("")), engine)
            << "engine still running: " << entry.pid;
    std::string log = files::read(paths::log_file()).value_or("");
    EXPECT_NE(log.find("sing-box не занял порт " + std::to_string(port)), std::string::npos) << log;
}

// Another program listening on the port (another client, a local proxy of the user's): its
// answers must never pass for the engine's. The connect fails naming the conflict, before the
// system proxy or the record changes; the blocking document is held to the same rule.
TEST_F(ConnectorTest, AnotherProgramOnThePortIsNamedAndNothingChanges) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(other, 8), 0);
    Connector connector;
    const std::string expected =
        "порт 127.0.0.1:" + std::to_string(port) + " занят другой программой";
    for (bool blocking : {false, true}) {
        try {
            if (blocking)
                connector.start_blocking(on_port());
            else
                connector.start(net.records(), on_port());
            ADD_FAILURE() << "no error";
        } catch (const PortTaken& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << e.what();
        }
        EXPECT_FALSE(fs::exists(paths::session_file()));
        EXPECT_FALSE(fs::exists(paths::proxy_claim_file()));
        EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    }
    ::close(other);
    // Once the port is free the same connect goes through.
    EXPECT_NO_THROW(connector.start(net.records(), on_port()));
}

// The engine's log is appended to by every connection: past its bound it starts over, the
// previous one kept beside it once.
TEST_F(ConnectorTest, TheEnginesLogIsBounded) {
    paths::ensure_dirs();
    const std::string old_log(5u << 20, 'x');
    files::write_atomic(paths::engine_log_file(), old_log);
    Connector().start(net.records(), on_port({.set_system_proxy = false}));
    fs::path previous = paths::engine_log_file();
    previous += ".1";
    EXPECT_EQ(files::read(previous).value_or(""), old_log);
    EXPECT_LT(fs::file_size(paths::engine_log_file()), 1u << 20);
    // A log within its bound is left to grow.
    Connector().stop();
    files::write_atomic(paths::engine_log_file(), "small\n");
    Connector().start(net.records(), on_port({.set_system_proxy = false}));
    EXPECT_TRUE(files::read(paths::engine_log_file()).value_or("").starts_with("small\n"));
    EXPECT_EQ(files::read(previous).value_or(""), old_log);
}

// What the engine says when it refuses to start goes into the failure, not to nowhere.
TEST_F(ConnectorTest, AStartTheEngineRefusesQuotesItsFatalLine) {
    test::ScopedEnv refuse("FAKE_SINGBOX_REFUSE_START", "1");
    try {
        Connector().start(net.records(), on_port());
        FAIL() << "no error";
    } catch (const EngineStartError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "sing-box не запустился: start service: refused by FAKE_SINGBOX_REFUSE_START. "))
            << e.what();
    }
    EXPECT_NE(
        files::read(paths::engine_error_file()).value_or("").find("FATAL[0000] start service"),
        std::string::npos);
    std::string log = files::read(paths::log_file()).value_or("");
    EXPECT_NE(log.find("движок: start service: refused"), std::string::npos) << log;
}

// The engine's check before the start: a node it refuses is left out and the rest connect; a
// pool of nothing but refused nodes is a clear failure; an engine that cannot run at all is
// said to be the engine's fault.
TEST_F(ConnectorTest, ANodeTheEngineRefusesIsLeftOutOfThePool) {
    std::vector<Node> nodes = net.records();
    nodes[0].outbound["type"] = "no-such-protocol";
    Session record = Connector().start(nodes, on_port({.set_system_proxy = false}));
    ASSERT_EQ(record.nodes.size(), 1u);
    EXPECT_EQ(record.nodes[0].endpoint, nodes[1].endpoint());
    std::string log = files::read(paths::log_file()).value_or("");
    EXPECT_NE(log.find("движок не принял узел " + nodes[0].endpoint()), std::string::npos) << log;

    Connector().stop();
    try {
        Connector().start({nodes[0]}, on_port({.set_system_proxy = false}));
        ADD_FAILURE() << "no error";
    } catch (const EngineStartError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("движок не принял ни один узел пула: "))
            << e.what();
    }
    test::ScopedEnv broken("FAKE_SINGBOX_BROKEN", "1");
    EXPECT_THROW(Connector().start(net.records(), on_port()), EngineBroken);
    EXPECT_FALSE(fs::exists(paths::session_file()));
}

// Starts `exe` on a blocking document through a shell that exits at once: the engine's
// parent is gone from the moment it runs. Returns its process ID.
int start_orphan(const fs::path& exe, int port, const fs::path& config) {
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // before the shell starts the engine.
    std::ofstream(config) << json_text::indented(engine::blocking_config(port), 2);
    // The process ID goes into a file beside the configuration, stray.json giving stray.pid.
    const fs::path pid_file = fs::path(config).replace_extension(".pid");
    // The arguments after the script become $0, $1 and $2, so a path with spaces needs no
    // escaping. The & puts the engine in the background, $! is its process ID, and the redirection
    // keeps it from holding the shell's output open after the shell exits.
    auto r = test::run_process({"/bin/sh", "-c",
                                "\"$0\" run -c \"$1\" >/dev/null 2>&1 & echo $! > \"$2\"",
                                exe.string(), config.string(), pid_file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Waits until the engine listens, so callers can count on a running process and not one still
    // starting.
    EXPECT_TRUE(test::wait_port_open(static_cast<unsigned short>(port), 10.0));
    return std::stoi(files::read(pid_file).value_or("0"));
}

TEST_F(ConnectorTest, StraysAreThisFoldersEnginesWhoseOwnerIsGone) {
    // Four engines on four ports. Only the first is a stray; each of the others lacks one
    // condition: one is named in the session record, one runs from another folder, one has a
    // living parent.
    auto ports = engine::free_ports(4);
    const fs::path run = paths::run_dir();
    int stray = start_orphan(paths::engine_file(), ports[0], run / "stray.json");
    int recorded = start_orphan(paths::engine_file(), ports[1], run / "recorded.json");
    const fs::path elsewhere = home.path() / "elsewhere" / "sing-box";
    test::install_engine(elsewhere);
    int foreign = start_orphan(elsewhere, ports[2], run / "foreign.json");
    // An engine whose owner lives (this very program, as a batch test's engine).
    std::ofstream(run / "owned.json") << json_text::indented(engine::blocking_config(ports[3]), 2);
    engine::Process owned = engine::Process::start(
        {paths::engine_file().string(), "run", "-c", (run / "owned.json").string()});
    ASSERT_TRUE(test::wait_port_open(static_cast<unsigned short>(ports[3]), 10.0));
    // The recorded engine is as orphaned as the stray and runs from the same file, so this record
    // is the only thing that protects it.
    state::save_session({{"pid", recorded}, {"port", ports[1]}, {"mode", "proxy"}});

    Connector connector;
    // Equality with a list of one shows both that the stray is found and that the other three are
    // not.
    EXPECT_EQ(connector.stray_engines(), std::vector<int>{stray});
    StrayStop stopped = connector.stop_stray_engines();
    EXPECT_EQ(stopped.stopped, 1);
    EXPECT_TRUE(stopped.failed.empty());
    EXPECT_FALSE(guard::alive(stray));
    for (int pid : {recorded, foreign, owned.pid()}) EXPECT_TRUE(guard::alive(pid)) << pid;
    EXPECT_NE(files::read(paths::log_file())
                  .value_or("")
                  .find("погашен движок без хозяина: pid=" + std::to_string(stray)),
              std::string::npos);

    // The foreign engine belongs to no record, so TearDown would never end it. The owned one is a
    // child of this process and is waited for after being killed.
    for (int pid : {recorded, foreign}) guard::terminate(pid);
    owned.kill();
    owned.wait();
}

}  // namespace
}  // namespace larkway::connection
