// `larkway status` and `larkway disconnect` as a user runs them, beside a connection that
// another process started (as the desktop application would) and that may have been killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_setup.h"
#include "cli_runner.h"
#include "connection/sysproxy.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "probing/tester.h"
#include "proxy_settings.h"
#include "sim_internet.h"
#include "sim_process.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using test::CliRun;

// Hands `args` to the built program as one string. The tests compare the exit status and search
// the returned output, which also serves as the failure message.
CliRun larkway(const std::string& args) {
    return test::run_cli(LARKWAY_CLI_PATH, args);
}

// Plain substring search, so an expected text may stand anywhere in the output and the lines
// around it are free to change.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CliConnection : public ::testing::Test {
  protected:
    // Each test starts with the engine in the app folder, the simulated nodes written out as a
    // JSON array for the connect helper, and a port of its own. No results are cached here; a test
    // that needs them calls cache_nodes() itself.
    void SetUp() override {
        test::install_engine();
        Json list = Json::array();
        for (const Node& node : net.records()) list.push_back(node.to_dict());
        std::ofstream(nodes_file) << list.dump();
        // Kept as text because it is mostly joined into command lines; checks against JSON numbers
        // convert it back with std::stoi.
        port = std::to_string(engine::free_ports(1)[0]);
    }

    // The simulated nodes as checked, working results in the cache.
    void cache_nodes() {
        std::vector<Result> results;
        double latency = 100;
        // The latency is raised before each use, so the two nodes get 110 and 120 and never tie.
        for (const Node& node : net.records())
            results.push_back(test::working_result(node, latency += 10));
        state::save_results(results);
    }

    // Whether an engine of this app folder is running.
    static bool engine_running() {
        // Matches on the program's path and not on its name, so an engine started from any other
        // folder does not count. A process whose image path cannot be read is passed over.
        for (const auto& entry : engine::process_guard::processes()) {
            auto image = engine::process_guard::image_path(entry.pid);
            if (image && fs::path(*image) == paths::engine_file()) return true;
        }
        return false;
    }

    // Must stay the first member: `nodes_file` is built from its path, and members are destroyed
    // in reverse order, so the folder outlives the simulated network.
    test::TempHome home;
    // The tests count on exactly two nodes: the pool sizes in the expected messages come from
    // here.
    test::SimInternet net{{.nodes = {{.country = "DE"}, {.country = "NL"}}}};
    fs::path nodes_file = home.path() / "nodes.json";
    std::string port;
};

TEST_F(CliConnection, AConnectionWhoseStarterWasKilledIsShownAndUndone) {
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();

    test::ChildProcess starter({LARKWAY_CONNECT_HELPER_PATH, nodes_file.string(), port});
    ASSERT_TRUE(test::wait_until([] { return fs::exists(paths::session_file()); }, 20.0))
        << starter.error_text();
    CliRun shown = larkway("status");
    EXPECT_EQ(shown.status, 0) << shown.output;
    EXPECT_TRUE(has(shown.output, "Подключено: системный прокси")) << shown.output;
    EXPECT_TRUE(has(shown.output, "Узлы пула (2)")) << shown.output;
    EXPECT_TRUE(has(shown.output, "Прокси: http://127.0.0.1:" + port + "\n")) << shown.output;
    const std::string pid = std::to_string(state::load_session().value("pid", 0));
    EXPECT_TRUE(has(shown.output, "Движок: pid " + pid + ", работает с ")) << shown.output;
    EXPECT_NE(test::proxy_settings_seen_by_others(), users);

    // Killed outright: its engine goes with it (the process guard), the record stays.
    starter.stop(SIGKILL);
    ASSERT_TRUE(test::wait_until([] { return !engine_running(); }, 10.0));
    CliRun json = larkway("status --json");
    EXPECT_EQ(json.status, 1) << json.output;
    Json status = Json::parse(json.output);
    EXPECT_FALSE(status["running"].get<bool>());
    EXPECT_EQ(status["port"], std::stoi(port));
    EXPECT_EQ(status["system_proxy"], true);
    CliRun words = larkway("status");
    EXPECT_TRUE(has(words.output, "Подключение записано, но не работает")) << words.output;
    EXPECT_TRUE(has(words.output, "larkway disconnect")) << words.output;

    CliRun undone = larkway("disconnect");
    EXPECT_EQ(undone.status, 0) << undone.output;
    EXPECT_TRUE(has(undone.output, "системный прокси возвращён к прежнему")) << undone.output;
    EXPECT_FALSE(fs::exists(paths::session_file()));
    // Byte for byte what the user had before the connection.
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_EQ(larkway("disconnect").output, "Подключения не было\n");
}

// There is no session record at any point here, so `status` and `disconnect` have only the system
// proxy setting itself to go by.
TEST_F(CliConnection, WithoutAConnectionOnlyAProxyLeftOnADeadPortIsTakenDown) {
    CliRun idle = larkway("status");
    EXPECT_EQ(idle.status, 1);
    EXPECT_EQ(idle.output, "Не подключено.\n");

    // A proxy this program left pointing at a port where nothing listens any more.
    const std::string users = test::proxy_settings_seen_by_others();
    // The port was found free in SetUp and this test starts nothing on it, which makes the proxy
    // an orphan.
    test::leave_proxy_behind(std::stoi(port));
    CliRun orphan = larkway("status");
    EXPECT_TRUE(has(orphan.output, "Системный прокси указывает на 127.0.0.1:" + port))
        << orphan.output;
    EXPECT_EQ(Json::parse(larkway("status --json").output)["orphaned_proxy"], std::stoi(port));
    CliRun undone = larkway("disconnect");
    EXPECT_EQ(undone.status, 0);
    EXPECT_TRUE(has(undone.output, "Снят системный прокси")) << undone.output;
    // Taking the orphan down must give the same settings as before it was left behind.
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);

    // An unknown option and a surplus word are usage errors with status 2, distinct from the 1
    // that means "not connected".
    EXPECT_EQ(larkway("status --verbose").status, 2);
    EXPECT_EQ(larkway("disconnect now").status, 2);
}

// GSettings looks for schemas under XDG_DATA_DIRS. Pointing it at a folder that was never created
// hides the proxy schema from this one child process, while the test's own environment stays as it
// is.
TEST_F(CliConnection, WithoutGnomesProxySettingsAConnectionFailsAndLeavesNothing) {
    // A desktop whose settings have no proxy schema.
    auto r = test::run_process({LARKWAY_CONNECT_HELPER_PATH, nodes_file.string(), port},
                               {{"XDG_DATA_DIRS", (home.path() / "no-schemas").string()}}, 30.0);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "«только браузер»")) << r.err;
    // A connection that fails at the proxy step must leave neither the record nor the engine
    // behind.
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_FALSE(engine_running());
}

TEST_F(CliConnection, ConnectLeavesTheConnectionUpAfterItEnds) {
    // With working results in the cache, `connect` can use them at once; with an empty cache it
    // would scan first.
    cache_nodes();
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    CliRun connected = larkway("connect --port " + port);
    ASSERT_EQ(connected.status, 0) << connected.output;
    EXPECT_TRUE(has(connected.output, "Подключено через пул из 2 узлов, порт 127.0.0.1:" + port))
        << connected.output;
    // The command has ended; its engine has not.
    EXPECT_EQ(larkway("status").status, 0);
    // This is a separate process from the one that connected, so it has to find and stop the
    // engine by itself.
    EXPECT_EQ(larkway("disconnect").status, 0);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);

    // Port 0 is out of range and a country has to be a code, not a name; both are refused as usage
    // errors.
    EXPECT_EQ(larkway("connect --port 0").status, 2);
    EXPECT_EQ(larkway("connect --country Germany").status, 2);
}

// Ctrl-C, and the terminal closed (SIGHUP): the same orderly disconnect.
TEST_F(CliConnection, RunKeepsTheConnectionUntilInterruptedThenDisconnects) {
    cache_nodes();
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig == SIGHUP ? "SIGHUP" : "SIGINT");
        test::ChildProcess run({LARKWAY_CLI_PATH, "run", "--port", port});
        ASSERT_TRUE(test::wait_until([] { return fs::exists(paths::session_file()); }, 30.0))
            << run.error_text();
        ASSERT_TRUE(test::wait_until([&] { return larkway("status").status == 0; }, 30.0));
        EXPECT_NE(test::proxy_settings_seen_by_others(), users);

        EXPECT_EQ(run.stop(sig, 60.0), 0) << run.error_text();
        EXPECT_FALSE(fs::exists(paths::session_file()));
        EXPECT_FALSE(engine_running());
        EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    }
}

// The terminal closed while `run` still connects: its nodes hold every request, so the
// connect is still checking traffic when the system proxy already points at its port. The
// connect stops and the run ends through the same clean-up, the user's setting back, no
// engine left.
TEST_F(CliConnection, RunClosedDuringItsConnectGivesTheProxyBack) {
    cache_nodes();
    for (size_t i = 0; i < net.size(); ++i) net.node(i).set_behaviour(test::NodeBehaviour::slow);
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    test::ChildProcess run({LARKWAY_CLI_PATH, "run", "--port", port});
    ASSERT_TRUE(
        test::wait_until([&] { return test::proxy_settings_seen_by_others() != users; }, 30.0))
        << run.error_text();
    ASSERT_TRUE(engine_running());

    // The connect is told to stop, as when the desktop application quits mid-connect: the
    // run ends as an orderly stop (0), not as a connect that ran out of nodes (1).
    EXPECT_EQ(run.stop(SIGHUP, 120.0), 0) << run.error_text();
    EXPECT_FALSE(engine_running());
    EXPECT_FALSE(fs::exists(paths::session_file())) << run.error_text();
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users) << run.error_text();
}

// The cache is left empty on purpose. SetUp has installed the engine, so the failure comes from
// the lack of nodes and not from a missing engine.
TEST_F(CliConnection, ConnectWithoutNodesScansFirstAndSaysWhatFailed) {
    // The lists on the raw-file host do not exist: the scan receives nothing.
    CliRun nothing = larkway("connect --port " + port);
    EXPECT_EQ(nothing.status, 1);
    EXPECT_TRUE(has(nothing.output, "Узлов пока нет — сканирую, это несколько минут..."))
        << nothing.output;
    EXPECT_TRUE(has(nothing.output, "Ошибка: ни одного узла не получено")) << nothing.output;
    EXPECT_FALSE(fs::exists(paths::session_file()));
}

}  // namespace
}  // namespace larkway
