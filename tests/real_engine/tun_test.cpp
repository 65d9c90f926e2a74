// Whole-traffic mode on the real engine, under traffic: the connection's adapter takes the
// traffic of programs that know nothing of proxies (plain TCP and UDP) and carries it through
// a node of the pool; the kill switch's adapter lets nothing out; ending the engine, politely
// or by kill -9, leaves the routing as it was (or at least nothing pointing at a dead
// adapter).
//
// Each test runs again inside a network namespace of its own (`unshare -n`, as root, with
// mounts of its own too), so the adapter and its routes never touch the machine's own. The
// namespace is laid out like a computer whose internet is behind its default interface:
//   - the simulated internet's servers stay on their 127.x addresses (on loopback, as in
//     every tier);
//   - WORLD, an address of the namespace on lo, is left out of the local table's rule; only
//     sockets bound to a 127.x address (the nodes' far sides bind their own) reach it
//     directly, by a rule of their own. A program that binds nothing is routed by the
//     engine's rules into the adapter, as on a real computer;
//   - the default route leads over lo, so the engine finds a default interface to send its
//     own traffic through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_setup.h"
#include "connection/connector.h"
#include "connection/failover/health_watch.h"
#include "connection/failover/verified_connect.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/elevated.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "https_env.h"
#include "https_server.h"
#include "net/endpoints.h"
#include "real_world.h"
#include "sim_echo.h"
#include "sim_process.h"
#include "socks_wire.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::connection {
namespace {

namespace fs = std::filesystem;
using test::RealProtocol;
using test::wait_until;

constexpr const char* INSIDE_ENV = "LARKWAY_TUN_TEST_INSIDE";
constexpr const char* WORLD = "203.0.113.10";

// A system tool's full path (the test's child processes are started without a search), or the
// bare name when it is nowhere.
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name);
    return name;
}

// Runs a system tool; its output, or a failure naming the command and what it said.
std::string sh(const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    full[0] = tool(full[0]);
    test::ProcessResult r = test::run_process(full, {}, 20.0);
    if (r.exit_code != 0) {
        std::string command;
        for (const auto& a : argv) command += a + " ";
        ADD_FAILURE() << command << "-> exit " << r.exit_code << ": " << r.err;
    }
    return r.out;
}

// Every rule and route of the namespace, both families.
std::string routing() {
    return sh({"ip", "rule"}) + sh({"ip", "route", "show", "table", "all"}) +
           sh({"ip", "-6", "rule"}) + sh({"ip", "-6", "route", "show", "table", "all"});
}

// (Asked of ip(8): /sys/class/net shows the namespace sysfs was mounted in, not this one.)
bool adapter_present() {
    return sh({"ip", "-o", "link", "show"}).find(": tun") != std::string::npos;
}

// Why this machine cannot run the namespace tests, or empty.
std::string cannot_run() {
    if (::geteuid() != 0) return "needs root (CAP_NET_ADMIN for a namespace and an adapter)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    if (::access(tool("unshare").c_str(), X_OK) != 0) return "no unshare(1)";
    if (::access(tool("ip").c_str(), X_OK) != 0) return "no ip(8)";
    return "";
}

// Inside the namespace: lays it out (see the top of the file).
void lay_out_namespace() {
    sh({"ip", "link", "set", "lo", "up"});
    sh({"ip", "route", "add", "default", "dev", "lo"});
    sh({"ip", "addr", "add", std::string(WORLD) + "/32", "dev", "lo"});
    sh({"ip", "rule", "add", "priority", "0", "not", "to", WORLD, "lookup", "local"});
    sh({"ip", "rule", "del", "priority", "0", "from", "all", "lookup", "local"});
    sh({"ip", "rule", "add", "priority", "2", "from", "127.0.0.0/8", "lookup", "local"});
}

// Outside: runs the current test again inside a fresh namespace and passes on its verdict.
void run_in_namespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    test::ProcessResult r =
        test::run_process({tool("unshare"), "-n", "-m", fs::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=" + name},
                          {{INSIDE_ENV, "1"}}, 240.0);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A filter that matched nothing would pass too.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

// One plain HTTP exchange with the whoami server, from a socket that binds nothing: the body
// is the address the server saw the request come from.
std::string seen_source(const test::SimWhoami& server) {
    std::string error;
    test::Fd fd = test::connect_tcp(WORLD, server.port(), 10.0, "", &error);
    if (!fd) return "connect: " + error;
    test::write_all(fd.get(), std::string("GET / HTTP/1.1\r\nHost: ") + WORLD + "\r\n\r\n");
    std::string head, rest;
    if (!test::read_http_head(fd.get(), head, rest, 10.0)) return "no answer";
    char buffer[256];
    while (test::wait_readable(fd.get(), 5.0)) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        rest.append(buffer, static_cast<size_t>(n));
    }
    return rest;
}

// One datagram to the echo server from a socket that binds nothing; whether it came back.
bool echoed(const test::SimUdpEcho& echo) {
    test::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    auto target = test::resolve_v4(WORLD, echo.port());
    const std::string payload = "larkway-tun-udp";
    for (int attempt = 0; attempt < 5; ++attempt) {
        ::sendto(fd.get(), payload.data(), payload.size(), 0,
                 reinterpret_cast<const sockaddr*>(&*target), sizeof *target);
        if (!test::wait_readable(fd.get(), 2.0)) continue;
        char buffer[64];
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        return n == static_cast<ssize_t>(payload.size()) &&
               std::string(buffer, static_cast<size_t>(n)) == payload;
    }
    return false;
}

std::string engine_log() {
    return files::read(paths::engine_log_file()).value_or("") +
           files::read(paths::engine_error_file()).value_or("") + routing();
}

// Whether a program that binds nothing is routed into the adapter (the engine sets its rules
// up a moment after its port opens).
bool routed_into_adapter() {
    return wait_until(
        [] {
            return sh({"ip", "route", "get", WORLD}).find("dev tun") != std::string::npos;
        },
        20.0);
}

// A DNS query for the A record of `name` (id 0x4c57, recursion wanted).
std::string dns_query(const std::string& name) {
    std::string q("\x4c\x57\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = std::min(name.find('.', start), name.size());
        q += static_cast<char>(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    return q;
}

// The name a DNS query asks for, or empty when it is no query this file makes sense of.
std::string queried_name(const std::string& q) {
    std::string name;
    size_t at = 12;
    while (at < q.size() && q[at] != 0) {
        size_t n = static_cast<unsigned char>(q[at]);
        if (at + 1 + n > q.size()) return "";
        if (!name.empty()) name += '.';
        name += q.substr(at + 1, n);
        at += 1 + n;
    }
    return name;
}

// The answer to a query: every A question gets WORLD, anything else no record.
std::string dns_answer(const std::string& q) {
    size_t end = 12;
    while (end < q.size() && q[end] != 0) end += 1 + static_cast<unsigned char>(q[end]);
    end += 5;  // the root label, type and class
    if (q.size() < 12 || end > q.size()) return "";
    bool a = q[end - 4] == 0 && q[end - 3] == 1;
    std::string r = q.substr(0, end);
    r[2] = '\x81';
    r[3] = '\x80';
    r[6] = 0;
    r[7] = a ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (a) {
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        auto world = test::resolve_v4(WORLD, 0);
        r.append(reinterpret_cast<const char*>(&world->sin_addr), 4);
    }
    return r;
}

// One query over UDP from a socket that binds nothing to `server`:53; the answer's A record
// as text, or empty.
std::string resolve_through(const std::string& server, const std::string& name, int attempts = 4) {
    test::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    auto target = test::resolve_v4(server, 53);
    std::string q = dns_query(name);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        ::sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&*target),
                 sizeof *target);
        if (!test::wait_readable(fd.get(), 3.0)) continue;
        char buffer[512];
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < static_cast<ssize_t>(q.size()) + 16) return "";
        const auto* ip = reinterpret_cast<const unsigned char*>(buffer + n - 4);
        return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
               "." + std::to_string(ip[3]);
    }
    return "";
}

// Datagrams waiting on a socket, read and counted.
size_t drain(int fd) {
    size_t n = 0;
    char buffer[512];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++n;
    return n;
}

bool contains(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

class RealTun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv(INSIDE_ENV)) {
            outside = true;
            std::string reason = cannot_run();
            if (!reason.empty()) GTEST_SKIP() << reason;
            run_in_namespace();
            return;
        }
        lay_out_namespace();
        before = routing();
        world = std::make_unique<test::RealWorld>(
            test::RealWorldOptions{.nodes = {{.protocol = RealProtocol::trojan_tls},
                                             {.protocol = RealProtocol::shadowsocks_2022},
                                             {.protocol = RealProtocol::trojan_tls},
                                             {.protocol = RealProtocol::shadowsocks_2022}}});
        engine = std::make_unique<test::UseRealEngine>();
        records = world->records();
        for (const Node& n : records) servers.push_back(n.server);
        port = engine::free_ports(1)[0];
        whoami = std::make_unique<test::SimWhoami>(WORLD);
        echo = std::make_unique<test::SimUdpEcho>(WORLD);
        // Before any engine the world is reached directly, from this computer's own address.
        direct_source = seen_source(*whoami);
        ASSERT_EQ(direct_source, WORLD);
    }
    void TearDown() override {
        if (!outside) connector.stop();
    }

    ConnectOptions tun_options() const {
        ConnectOptions o;
        o.port = port;
        o.mode = Mode::tun;
        o.set_system_proxy = false;
        return o;
    }

    bool outside = false;
    test::TempHome home;
    std::string before, direct_source;
    std::unique_ptr<test::RealWorld> world;
    std::unique_ptr<test::UseRealEngine> engine;
    std::vector<Node> records;
    std::vector<std::string> servers;
    int port = 0;
    std::unique_ptr<test::SimWhoami> whoami;
    std::unique_ptr<test::SimUdpEcho> echo;
    Connector connector{ConnectorSystem{true, [] { return true; }, true}};
};

TEST_F(RealTun, PlainTcpAndUdpGoThroughANodeAndDisconnectLeavesTheRoutingAsItWas) {
    if (outside) return;
    connector.start(records, tun_options());
    ASSERT_TRUE(wait_until([] { return adapter_present(); }, 20.0));
    ASSERT_TRUE(routed_into_adapter());

    // The far side of a node, not this computer, is where the server saw the request from.
    std::string source = seen_source(*whoami);
    EXPECT_TRUE(contains(servers, source)) << source << "\n" << engine_log();
    EXPECT_TRUE(echoed(*echo));
    for (const std::string& s : echo->sources()) EXPECT_TRUE(contains(servers, s)) << s;
    EXPECT_GE(echo->sources().size(), 1u);
    EXPECT_EQ(world->net().direct_requests(), 0u);

    EXPECT_TRUE(connector.stop());
    EXPECT_TRUE(wait_until([] { return !adapter_present(); }, 10.0));
    EXPECT_EQ(routing(), before);
    EXPECT_EQ(seen_source(*whoami), direct_source);
}

TEST_F(RealTun, TheKillSwitchLetsNothingOutAndItsStopLeavesTheRoutingAsItWas) {
    if (outside) return;
    connector.start_blocking(tun_options());
    ASSERT_TRUE(routed_into_adapter());
    const size_t connections = whoami->connections();

    std::string source = seen_source(*whoami);
    EXPECT_FALSE(contains(servers, source) || source == direct_source) << source;
    EXPECT_FALSE(echoed(*echo));
    EXPECT_EQ(whoami->connections(), connections);
    EXPECT_EQ(echo->datagrams(), 0u);
    EXPECT_EQ(world->net().direct_requests(), 0u);

    EXPECT_TRUE(connector.stop());
    EXPECT_TRUE(wait_until([] { return !adapter_present(); }, 10.0));
    EXPECT_EQ(routing(), before);
}

TEST_F(RealTun, AKilledEngineLeavesNoRouteToADeadAdapter) {
    if (outside) return;
    Session session = connector.start(records, tun_options());
    ASSERT_TRUE(routed_into_adapter());
    ASSERT_GT(session.pid, 0);
    ::kill(session.pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !engine::process_guard::alive(session.pid); }, 10.0));

    EXPECT_TRUE(wait_until([] { return !adapter_present(); }, 10.0));
    std::string routes = sh({"ip", "route", "show", "table", "all"}) +
                         sh({"ip", "-6", "route", "show", "table", "all"});
    EXPECT_EQ(routes.find("tun"), std::string::npos) << routes;
    // The engine's rules outlive it, but lead to an empty table: the world is reached as
    // before the connection.
    EXPECT_EQ(seen_source(*whoami), direct_source);

    // The next connection takes the rules over and leaves nothing behind when it ends.
    connector.stop();
    connector.start(records, tun_options());
    ASSERT_TRUE(routed_into_adapter());
    EXPECT_TRUE(contains(servers, seen_source(*whoami)));
    EXPECT_TRUE(connector.stop());
    EXPECT_TRUE(wait_until([] { return !adapter_present(); }, 10.0));
    EXPECT_EQ(routing(), before);
}

}  // namespace
}  // namespace larkway::connection

namespace larkway::connection {
namespace {

// The computer's own resolver (on WORLD, port 53, where a program's plain queries go) hears
// nothing: the adapter takes every query to the engine, which asks the DNS over HTTPS server
// of the endpoints record through the pool; that server hears the query from a node.
TEST_F(RealTun, NamesAreLookedUpOnlyThroughTheTunnel) {
    if (outside) return;
    test::Fd system_resolver = test::bind_udp(WORLD, 53);
    // Before the connection it hears the query (and answers nothing).
    ASSERT_EQ(resolve_through(WORLD, "direct.example", 1), "");
    ASSERT_EQ(drain(system_resolver.get()), 1u);

    const std::string doh_address = "127.0.0.53";
    test::HttpServer doh({.tls = true,
                          .cert = world->net().ca().issue({doh_address}),
                          .host = doh_address,
                          .port = 443});
    std::vector<std::string> asked;
    std::mutex asked_mutex;
    doh.route("/dns-query", [&](const test::HttpRequest& r) {
        const std::string& q = r.body;  // the engine posts its queries
        if (r.method != "POST") return test::HttpReply::status_only(400);
        {
            std::lock_guard lock(asked_mutex);
            asked.push_back(queried_name(q));
        }
        test::HttpReply reply;
        reply.headers = {{"Content-Type", "application/dns-message"}};
        reply.body = dns_answer(q);
        return reply;
    });
    Json endpoints = world->net().endpoints();
    endpoints["dns_remote"] = doh_address;
    test::set_endpoints(endpoints);
    reload_endpoints();

    connector.start(records, tun_options());
    ASSERT_TRUE(routed_into_adapter());
    EXPECT_EQ(resolve_through(WORLD, "site.example"), WORLD) << engine_log();
    EXPECT_EQ(drain(system_resolver.get()), 0u);
    {
        std::lock_guard lock(asked_mutex);
        EXPECT_TRUE(contains(asked, "site.example")) << asked.size();
    }
    for (const test::HttpRequest& r : doh.requests())
        EXPECT_TRUE(contains(servers, r.peer_address)) << r.peer_address;
}

}  // namespace
}  // namespace larkway::connection

namespace larkway::connection {
namespace {

// Plain requests from a program that binds nothing, made one after another while it runs:
// where each was seen from (a node, this computer itself, or nowhere). Beside them a datagram
// to the echo server every few milliseconds, which finds even a short moment in which the
// routing sends traffic past the adapter (the echo server then hears this computer itself).
class SteadyTraffic {
  public:
    SteadyTraffic(const test::SimWhoami& server, const test::SimUdpEcho& echo,
                  std::vector<std::string> nodes)
        : server_(server),
          nodes_(std::move(nodes)),
          datagrams_([&echo](std::stop_token stop) {
              test::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
              auto target = test::resolve_v4(WORLD, echo.port());
              while (!stop.stop_requested()) {
                  ::sendto(fd.get(), "gap", 3, 0, reinterpret_cast<const sockaddr*>(&*target),
                           sizeof *target);
                  drain(fd.get());
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the pace
              }
          }),
          thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::string source = seen_source(server_);
                  std::lock_guard lock(mutex_);
                  if (contains(nodes_, source))
                      ++through_nodes_;
                  else if (source == WORLD)
                      ++direct_;
                  else
                      ++failed_;
              }
          }) {}
    ~SteadyTraffic() { thread_.request_stop(); }

    struct Counts {
        int through_nodes = 0, direct = 0, failed = 0;
    };
    Counts counts() {
        std::lock_guard lock(mutex_);
        return {through_nodes_, direct_, failed_};
    }

  private:
    const test::SimWhoami& server_;
    const std::vector<std::string> nodes_;
    std::mutex mutex_;
    int through_nodes_ = 0, direct_ = 0, failed_ = 0;
    std::jthread datagrams_, thread_;
};

// The health watch in whole-traffic mode: its probe must cross the pool (the simulated
// internet's health server is on a loopback address, which programs behind the adapter reach
// directly as part of the local network). A dead pool is replaced by a fresh one while a
// program keeps sending; when nothing works the kill switch's adapter lets nothing out;
// quitting leaves the routing as it was.
TEST_F(RealTun, TheWatchReplacesADeadPoolThenBlocksAndQuitLeavesTheRoutingAsItWas) {
    if (outside) return;
    std::vector<Result> results;
    for (std::size_t i = 0; i < records.size(); ++i)
        results.push_back(test::working_result(records[i], 100.0 + 10.0 * i));
    state::save_results(results);
    std::vector<std::string> events;
    std::mutex events_mutex;
    HealthWatch::Options o;
    o.top = 2;
    o.on_event = [&](const FailoverEvent& event) {
        std::lock_guard lock(events_mutex);
        events.push_back(event_name(event.kind));
    };
    o.probe_timeout_s = 3.0;
    o.second_probe_after_s = 0.1;
    o.stable = {2, 0.5, 5.0};
    o.failures_before_action = 1;
    HealthWatch watch(o, connector);
    auto seen_events = [&] {
        std::lock_guard lock(events_mutex);
        return events;
    };

    connector.start({records[0], records[1]}, tun_options());
    ASSERT_TRUE(routed_into_adapter());
    EXPECT_TRUE(watch.check_once());
    const std::vector<std::string> first = {servers[0], servers[1]};
    const std::vector<std::string> second = {servers[2], servers[3]};
    EXPECT_TRUE(contains(first, seen_source(*whoami)));

    // The pool's far side dies: the watch sees it through the pool and moves to the next two
    // nodes, while a program keeps asking.
    for (std::size_t i : {0u, 1u}) world->net().node(i).set_behaviour(test::NodeBehaviour::dead);
    SteadyTraffic::Counts during;
    {
        SteadyTraffic traffic(*whoami, *echo, servers);
        EXPECT_FALSE(watch.check_once()) << engine_log();
        ASSERT_EQ(seen_events(), std::vector<std::string>{"recovered"}) << engine_log();
        ASSERT_TRUE(wait_until([&] { return traffic.counts().through_nodes > 0; }, 30.0));
        during = traffic.counts();
    }
    // Known gap, measured here and not yet closed: between the old engine's end (which takes
    // its rules away) and the new one's routes, traffic leaves directly, about a fifth of a
    // second on this machine (some 50 of the datagrams). Closing it needs something that holds
    // the routing while no engine does; until then the count is shown, not asserted.
    const std::vector<std::string> heard = echo->sources();
    std::cout << "during the swap: requests " << during.through_nodes << " through nodes, "
              << during.direct << " direct, " << during.failed << " failed; datagrams "
              << heard.size() << " heard, "
              << std::count(heard.begin(), heard.end(), std::string(WORLD)) << " direct\n";
    Status status = connector.status();
    ASSERT_TRUE(status.session);
    EXPECT_EQ(status.session->mode, Mode::tun);
    EXPECT_EQ(status.session->endpoints(),
              (std::vector<std::string>{records[2].endpoint(), records[3].endpoint()}));
    ASSERT_TRUE(routed_into_adapter());
    EXPECT_TRUE(contains(second, seen_source(*whoami)));
    EXPECT_TRUE(watch.check_once());

    // Nothing works any more: the kill switch's adapter takes the traffic and lets none out.
    for (std::size_t i : {2u, 3u}) world->net().node(i).set_behaviour(test::NodeBehaviour::dead);
    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(seen_events().back(), "blocked");
    ASSERT_TRUE(connector.status().blocked());
    ASSERT_TRUE(routed_into_adapter());
    const size_t connections = whoami->connections();
    const std::string blocked_source = seen_source(*whoami);
    EXPECT_FALSE(contains(servers, blocked_source) || blocked_source == WORLD) << blocked_source;
    EXPECT_FALSE(echoed(*echo));
    EXPECT_EQ(whoami->connections(), connections);
    EXPECT_EQ(world->net().direct_requests(), 0u);

    // Quitting ends the blocking engine too and leaves nothing behind.
    EXPECT_TRUE(connector.close());
    EXPECT_TRUE(wait_until([] { return !adapter_present(); }, 10.0));
    EXPECT_EQ(routing(), before);
    EXPECT_EQ(seen_source(*whoami), direct_source);
}

}  // namespace
}  // namespace larkway::connection

namespace larkway::connection {
namespace {

// Whole-traffic mode for a user without rights: the engine starts through pkexec and the
// package's helper. Real polkit cannot ask anyone here (no session, no agent), so a stand-in
// pkexec plays its part after a granted request: it runs the one program it is given as root
// with PKEXEC_UID set, as pkexec does (its environment cleared, the engine digests of this
// test build kept). The helper, the capabilities and the engine are the real ones; the engine
// runs as the account "nobody", whose home folder this test's is made. Its environment is the
// helper's (nothing of this test's), so it trusts the system's authorities alone, not the
// test CA: the pools here are of the Shadowsocks nodes, whose servers show no certificate.
class RealTunElevated : public RealTun {
  protected:
    static constexpr int USER = 65534;

    void SetUp() override {
        RealTun::SetUp();
        if (outside || HasFatalFailure()) return;
        // Every engine the helper starts for one account counts as that account's own (the
        // stray rule is per account, as one instance runs per account), so two of these tests
        // at once, both as USER, would take each other's engine for a stray: they take turns.
        turn.fd = ::open("/tmp/larkway-test-tun-elevated.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(turn.fd, 0);
        ASSERT_EQ(::flock(turn.fd, LOCK_EX), 0);
        // A desktop's adapter device is open to every user (the capability is what counts);
        // a container's often is root's alone: this namespace's mounts get one as on a desktop.
        const fs::path device = home.path() / "tun-device";
        sh({"mknod", device.string(), "c", "10", "200"});
        sh({"chmod", "0666", device.string()});
        sh({"mount", "--bind", device.string(), "/dev/net/tun"});
        sh({"chown", "-R", std::to_string(USER), home.path().string()});
        // The engine runs as USER and writes into the app folder: a private temporary root
        // above it (the test script makes one, 0700) is opened for passing through only.
        for (fs::path up = home.path().parent_path(); up != up.root_path(); up = up.parent_path()) {
            struct stat st {};
            if (::stat(up.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
                ASSERT_EQ(::chmod(up.c_str(), (st.st_mode & 07777) | S_IXOTH), 0) << up;
        }
        const fs::path helper =
            fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "larkway-tun-engine";
        ASSERT_TRUE(fs::exists(helper)) << helper;
        args_file = home.path() / "pkexec-args";
        granting = home.path() / "pkexec-grants";
        refusing = home.path() / "pkexec-refuses";
        files::write_atomic(granting,
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() +
                                "'\nexec /usr/bin/env -i PKEXEC_UID=" + std::to_string(USER) +
                                " LARKWAY_TEST_ENGINE_DIGESTS=\"$LARKWAY_TEST_ENGINE_DIGESTS\" "
                                "\"$@\"\n",
                            0755);
        files::write_atomic(refusing, "#!/bin/sh\nexit 126\n", 0755);
        helper_env.emplace("LARKWAY_TEST_TUN_HELPER", helper.string());
        helper_path = helper.string();
    }

    std::vector<Node> plain_pool() const { return {records[1], records[3]}; }

    // Given up when the fixture goes, after the connectors declared below it have ended their
    // engines.
    struct Turn {
        int fd = -1;
        ~Turn() {
            if (fd >= 0) ::close(fd);
        }
    } turn;
    Connector elevating{ConnectorSystem{true, [] { return true; }, true, true}};
    fs::path args_file, granting, refusing;
    std::string helper_path;
    std::optional<test::ScopedEnv> helper_env, pkexec_env;
};

// A line of /proc/<pid>/status ("Uid:", "CapEff:"), without its name.
std::string status_field(int pid, const std::string& name) {
    std::string text = "\n" + files::read("/proc/" + std::to_string(pid) + "/status").value_or("");
    size_t at = text.find("\n" + name);
    if (at == std::string::npos) return "";
    size_t from = text.find_first_not_of(" \t", at + 1 + name.size());
    return text.substr(from, text.find('\n', from) - from);
}

TEST_F(RealTunElevated, TheEngineRunsAsTheUserWithNetworkRightsAloneAndTheUserEndsIt) {
    if (outside) return;
    pkexec_env.emplace("LARKWAY_TEST_PKEXEC", granting.string());
    Session session = elevating.start(plain_pool(), tun_options());
    ASSERT_TRUE(routed_into_adapter()) << engine_log();
    EXPECT_TRUE(contains(servers, seen_source(*whoami))) << engine_log();

    // pkexec was given the helper's path and nothing else.
    EXPECT_EQ(files::read(args_file).value_or(""), helper_path + "\n");
    // The engine is the user's own process, with the adapter's rights and no others.
    EXPECT_EQ(status_field(session.pid, "Uid:"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(status_field(session.pid, "CapEff:"), "0000000000003000");
    EXPECT_EQ(status_field(session.pid, "NoNewPrivs:"), "1");
    EXPECT_EQ(status_field(session.pid, "Name:"), "sing-box");

    EXPECT_TRUE(elevating.stop());
    EXPECT_FALSE(engine::process_guard::alive(session.pid));
    EXPECT_TRUE(wait_until([] { return !adapter_present(); }, 10.0));
    EXPECT_EQ(routing(), before);
}

TEST_F(RealTunElevated, ARefusalStartsNothingAndSaysWhy) {
    if (outside) return;
    pkexec_env.emplace("LARKWAY_TEST_PKEXEC", refusing.string());
    try {
        elevating.start(plain_pool(), tun_options());
        ADD_FAILURE() << "started without the rights";
    } catch (const PermissionError& e) {
        EXPECT_NE(std::string(e.what()).find("остаюсь в режиме прокси"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(adapter_present());
    EXPECT_EQ(routing(), before);
    EXPECT_EQ(seen_source(*whoami), direct_source);
}

// The helper runs nothing but the verified engine, and takes no arguments.
TEST_F(RealTunElevated, TheHelperRefusesAnyOtherProgramAndAnyArgument) {
    if (outside) return;
    struct Case {
        const char* name;
        std::string input;
        std::string argument;
        std::string said;
    };
    const std::string doc = "{}";
    const Case cases[] = {
        {"another program", "larkway-tun 1 2\n" + doc + "#!/bin/sh\nid\n", "",
         "not the verified engine build"},
        {"no header", "", "", "no header"},
        {"a wrong header", "other 1 2\n" + doc, "", "unknown header"},
        {"an argument", "", "/bin/sh", "takes no arguments"},
    };
    for (const Case& c : cases) {
        files::write_atomic(home.path() / "input", c.input, 0600);
        test::ProcessResult r = test::run_process(
            {"/bin/sh", "-c", "exec \"$0\" $1 < '" + (home.path() / "input").string() + "'",
             helper_path, c.argument},
            {{"PKEXEC_UID", std::to_string(USER)}}, 20.0);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << ": " << r.err;
    }
    // What it was refused is not where it puts the engine (other tests may start engines
    // there meanwhile, so only the refused program is looked for).
    const fs::path placed = fs::path(engine::elevated::RUN_DIR) / std::to_string(USER) / "sing-box";
    EXPECT_EQ(files::read(placed).value_or("").find("#!/bin/sh"), std::string::npos);
}

}  // namespace
}  // namespace larkway::connection

namespace larkway::connection {
namespace {

// What an unprivileged instance of the application, running as the user, does with an
// elevated engine whose owner is gone: finds it among the strays (its program cannot be read
// there) and ends it. Asked in a child process that has become the user.
StrayStop strays_stopped_as(int uid, std::vector<int>& found) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
        std::string out;
        for (int pid : Connector().stray_engines()) out += std::to_string(pid) + " ";
        StrayStop stop = Connector().stop_stray_engines();
        out += "| " + std::to_string(stop.stopped) + " " + std::to_string(stop.failed.size());
        ssize_t written = ::write(fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    StrayStop result;
    std::size_t bar = text.find('|');
    if (bar == std::string::npos) return result;
    std::istringstream pids(text.substr(0, bar)), counts(text.substr(bar + 1));
    for (int pid; pids >> pid;) found.push_back(pid);
    std::size_t failed = 0;
    counts >> result.stopped >> failed;
    result.failed.resize(failed);
    return result;
}

TEST_F(RealTunElevated, TheUsersOwnInstanceFindsAndEndsAnElevatedEngineLeftBehind) {
    if (outside) return;
    pkexec_env.emplace("LARKWAY_TEST_PKEXEC", granting.string());
    Connector outliving{ConnectorSystem{true, [] { return true; }, false, true}};
    Session session = outliving.start(plain_pool(), tun_options());
    ASSERT_TRUE(routed_into_adapter()) << engine_log();
    // The instance that started it is gone: no record names the engine any more.
    state::clear_session();
    std::vector<int> found;
    StrayStop stop = strays_stopped_as(USER, found);
    EXPECT_EQ(found, std::vector<int>{session.pid});
    EXPECT_EQ(stop.stopped, 1);
    EXPECT_TRUE(stop.failed.empty());
    EXPECT_TRUE(wait_until([&] { return !engine::process_guard::alive(session.pid); }, 10.0));
    EXPECT_TRUE(wait_until([] { return !adapter_present(); }, 10.0));
    EXPECT_EQ(routing(), before);
}

}  // namespace
}  // namespace larkway::connection
