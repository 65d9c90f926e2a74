#include "engine/runtime.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "core/errors.h"
#include "core/paths.h"
#include "engine/port_owner.h"
#include "process_helpers.h"
#include "scoped_env.h"
#include "temp_home.h"

namespace larkway::engine {
namespace {

using testhelp::gone;
using testhelp::ProcessTracker;
using testhelp::Scratch;
using testhelp::slurp;
using testhelp::wait_until;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each test gets an app folder of its own, so it can tell that no document is left in its
// run/ even while other tests run.
class RuntimeTest : public ::testing::Test {
  protected:
    std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(paths::run_dir(), ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    test::TempHome home_;
    Scratch dir_;
    ProcessTracker tracker_;
};

// A document with a non-ASCII name, which the temporary forms must escape.
Json sample_document() {
    return Json{{"log", {{"level", "warn"}}},
                {"outbounds", Json::array({{{"type", "direct"}, {"tag", "Узел 1"}}})}};
}

// A document with an inbound, as every document the engine is checked on has.
Json sample_batch() {
    Json doc = sample_document();
    doc["inbounds"] = Json::array(
        {{{"type", "mixed"}, {"tag", "in0"}, {"listen", "127.0.0.1"}, {"listen_port", 1}}});
    return doc;
}

TEST(CheckDocument, AnEngineThatRefusesEvenTheSmallestDocumentIsBroken) {
    // A Go program missing a system library dies before reading anything: the same text for
    // every document, naming no outbound. It is the engine's failure, not the document's.
    test::TempHome home;
    test::ScopedEnv broken("FAKE_SINGBOX_BROKEN", "1");
    try {
        check_document(LARKWAY_STANDIN_PATH, sample_batch());
        ADD_FAILURE() << "no EngineBroken";
    } catch (const EngineBroken& e) {
        EXPECT_EQ(std::string(e.what()),
                  "движок не запускается: fatal error: bcryptprimitives.dll not found");
    }
}

TEST(CheckDocument, TheFatalLineIsQuotedWithoutColoursOrLevel) {
    const std::pair<const char*, const char*> cases[] = {
        {"\x1b[31mFATAL\x1b[0m[0000] start service: initialize outbound[3]: unknown uTLS "
         "fingerprint: Chrome\n",
         "start service: initialize outbound[3]: unknown uTLS fingerprint: Chrome"},
        {"\x1b[33mWARN\x1b[0m[0000] something\nFATAL[0000] listen tcp 127.0.0.1:12080: bind: "
         "address already in use\r\n",
         "listen tcp 127.0.0.1:12080: bind: address already in use"},
        {"\n  fatal error: bcryptprimitives.dll not found\n\ngoroutine 1\n",
         "fatal error: bcryptprimitives.dll not found"},
        {"", ""},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(detail::fatal_line(text), line) << text;
}

// A listening socket on a port the system picks.
class Listener {
  public:
    // The socket is bound but does not listen yet: the port number is taken and known, while
    // connections to it are refused until listen() is called.
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The zeroed address asked for port 0, meaning "choose one"; getsockname has since written
        // the real port into addr, in network byte order.
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    void listen() { ::listen(fd_, 16); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(FreePorts, HandsOutDistinctPorts) {
    EXPECT_TRUE(free_ports(0).empty());
    auto ports = free_ports(64);
    ASSERT_EQ(ports.size(), 64u);
    // A set drops repeats, so its size equals the request just when the ports are all different.
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 64u);
    for (int p : ports) {
        EXPECT_GT(p, 0);
        EXPECT_LT(p, 65536);
    }
}

TEST(FreePorts, PortsJustHandedOutAreNotHandedOutAgain) {
    // The first set is released at once, as a caller does before its engine binds them; a
    // second batch starting meanwhile must not be given any of them. (Drawn at random, two
    // sets this large would share about ten ports.)
    auto first = free_ports(400);
    auto second = free_ports(400);
    // Both batches go into one set: 800 entries mean no repeat within a batch or between the two.
    std::set<int> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    EXPECT_EQ(all.size(), 800u);
}

// The leftmost well-formed match wins, whichever form it has. A number too large for an index is
// passed over and the search goes on, so the text with 99999999999 gives 4; with no match at all
// the result is -1.
TEST(OutboundIndex, FirstOutboundNamedInEitherForm) {
    struct Case {
        std::string text;
        int index;
    };
    const Case cases[] = {
        {"FATAL[0000] decode config at /tmp/x.json: outbounds[3].method: unknown method", 3},
        {"FATAL[0000] start service: initialize outbound[2]: unknown cipher", 2},
        {"outbounds[5]: bad; initialize outbound[1]: bad", 5},
        {"initialize outbound[1]: bad; outbounds[0].server: bad", 1},
        {"outbounds[12]", 12},
        {"outbounds[99999999999] too big, then outbounds[4]", 4},
        {"outbounds[] outbounds[x] outbounds[12 outboundss[3]", -1},
        {"inbounds[2] endpoints[0] route.rules[1]", -1},
        {"decode config: unexpected end of JSON input", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::outbound_index(c.text), c.index) << c.text;
}

TEST_F(RuntimeTest, CheckReportsTheRefusedOutbound) {
    struct Case {
        std::string err;
        int exit_code;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"FATAL decode config at FILE: outbounds[2].server_port: bad", 1, 2},
        {"FATAL start service: initialize outbound[7]: unknown method", 1, 7},
        {"outbounds[4] and outbound[1]", 2, 4},
        {"FATAL decode config: invalid character", 1, -1},
        {"", 1, -1},
        {"WARN outbounds[4] looks odd", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // The fake engine keeps what it was given, then answers like the real one; the
        // smallest document (no inbounds), which tells a refused document from a broken
        // engine, it accepts.
        fs::path exe = dir_.script("sing-box",
                                   "grep -q inbounds \"$3\" || exit 0\n"
                                   "echo \"$1 $2\" > '" +
                                       (dir_ / "args").string() + "'\n" + "echo \"$3\" > '" +
                                       (dir_ / "path").string() + "'\n" + "cp \"$3\" '" +
                                       (dir_ / "seen.json").string() + "'\n" + "printf '%s' '" +
                                       c.err + "' >&2\n" + "exit " + std::to_string(c.exit_code));
        EXPECT_EQ(invalid_outbound(exe, sample_batch()), c.expected);
        EXPECT_EQ(slurp(dir_ / "args"), "check -c\n");
        EXPECT_EQ(slurp(dir_ / "seen.json"), json_text::compact_ascii(sample_batch()));
        EXPECT_THAT(slurp(dir_ / "path"), ::testing::EndsWith(".json\n"));
        EXPECT_TRUE(temp_files().empty());
    }
    EXPECT_THAT(slurp(dir_ / "seen.json"), ::testing::HasSubstr("\\u0423"));
}

TEST_F(RuntimeTest, CheckOfAMissingEngineRaisesAndLeavesNoFile) {
    EXPECT_THROW(invalid_outbound(dir_ / "missing", sample_document()), std::system_error);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(RuntimeTest, ScopedRunStartsTheEngineOnTheDocumentAndWaitsForThePort) {
    const int port = free_ports(1)[0];
    Json doc = sample_document();
    doc["inbounds"] = Json::array(
        {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}});
    // The engine records what it was given, then serves the document itself; its port opens
    // only after it has been started and polled a few times.
    fs::path exe = dir_.script("sing-box", "echo \"$1 $2\" > '" + (dir_ / "args").string() +
                                               "'\ncp \"$3\" '" + (dir_ / "seen.json").string() +
                                               "'\nexec '" + LARKWAY_STANDIN_PATH + "' \"$@\"");
    test::ScopedEnv delay("FAKE_SINGBOX_STARTUP_DELAY", "0.3");
    int pid = 0;
    fs::path config;
    {
        ScopedEngine run(exe, doc, port, 10.0);
        pid = run.pid();
        tracker_.track(pid);
        config = run.config_path();
        EXPECT_TRUE(run.started());
        EXPECT_FALSE(gone(pid));
        EXPECT_TRUE(fs::exists(config));
        EXPECT_EQ(config.parent_path(), paths::run_dir());
        EXPECT_EQ(config.extension(), ".json");
        EXPECT_EQ(fs::status(config).permissions() & fs::perms::others_read, fs::perms::none);
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "seen.json"); }, 5.0));
    }
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(slurp(dir_ / "args"), "run -c\n");
    EXPECT_EQ(slurp(dir_ / "seen.json"), json_text::compact_ascii(doc));
    EXPECT_TRUE(temp_files().empty());
}

// The socket's inode, as a process's fd folder and the kernel's tables name it.
unsigned long inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// One TCP socket bound to `address` (IPv4 or IPv6 text) on a free port, listening or only
// connected; -1 where the system lacks the family.
struct BoundSocket {
    int fd = -1, port = 0;
    BoundSocket(const char* address, bool listening, bool v6_only = true) {
        const bool v6 = std::string(address).find(':') != std::string::npos;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage storage{};
        socklen_t len = 0;
        if (v6) {
            int only = v6_only ? 1 : 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &a->sin_addr);
            len = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        if (listening) ::listen(fd, 4);
    }
    ~BoundSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// Both ways of reading the listeners find the same ones: those on the loopback address or on
// every address, in either family, and nothing that only binds, or listens elsewhere.
TEST(PortOwner, BothListenerSourcesFindTheLocalListenersOnly) {
    using detail::ListenerSource;
    struct Case {
        const char* address;
        bool listening, v6_only, found;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true, true},  {"0.0.0.0", true, true, true},
        {"::1", true, true, true},        {"::", true, true, true},
        {"::", true, false, true},        {"::ffff:127.0.0.1", true, false, true},
        {"127.0.0.2", true, true, false}, {"127.0.0.1", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.listening ? " listening" : " bound") +
                     (c.v6_only ? "" : " dual-stack"));
        BoundSocket s(c.address, c.listening, c.v6_only);
        if (s.fd < 0) {
            ADD_FAILURE() << "could not bind";  // every test machine has both families on lo
            continue;
        }
        // Another process may listen on the same port number in the other family (tests run
        // side by side): only this socket's presence is the case's.
        for (ListenerSource source : {ListenerSource::diagnostics, ListenerSource::tables}) {
            auto found = detail::local_listeners(s.port, source);
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->contains(inode_of(s.fd)), c.found)
                << (source == ListenerSource::tables ? "tables" : "diag");
        }
        EXPECT_EQ(listens_on(static_cast<int>(::getpid()), s.port), c.found);
    }
}

// Another program listening on the engine's port answers at once, while the engine itself
// is still starting (and then fails its bind): its answers are never the engine's.
TEST_F(RuntimeTest, AnotherProgramsListenerOnThePortIsNotTheEngineStarting) {
    Listener listener;
    listener.listen();
    ASSERT_TRUE(port_accepts(listener.port()));
    fs::path exe = dir_.script("sing-box", "exec /bin/sleep 30");
    ScopedEngine run(exe, sample_document(), listener.port(), 0.6);
    tracker_.track(run.pid());
    EXPECT_FALSE(run.started());
    EXPECT_EQ(listens_on(run.pid(), listener.port()), false);
    EXPECT_EQ(listens_on(static_cast<int>(::getpid()), listener.port()), true);
}

TEST_F(RuntimeTest, ScopedRunLeftThroughAnErrorKillsTheEngineAndRemovesTheFile) {
    fs::path exe = dir_.script("sing-box", "exec /bin/sleep 30");
    int port = free_ports(1)[0];
    int pid = 0;
    fs::path config;
    try {
        // Nothing listens on this port, so the constructor gives up after 0.1 seconds but leaves
        // the engine running for the throw below to clean up.
        ScopedEngine run(exe, sample_document(), port, 0.1);
        pid = run.pid();
        tracker_.track(pid);
        config = run.config_path();
        ASSERT_FALSE(gone(pid));
        ASSERT_TRUE(fs::exists(config));
        throw std::runtime_error("batch failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "batch failed");
    }
    // std::system_error is a runtime_error too, so a failed start would also reach the handler
    // above; pid would then still be 0.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(fs::exists(config));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(RuntimeTest, ScopedRunWhosePortNeverOpensYieldsFalseAfterTheTimeout) {
    fs::path exe = dir_.script("sing-box", "exec /bin/sleep 30");
    int port = free_ports(1)[0];
    int pid = 0;
    auto start = std::chrono::steady_clock::now();
    {
        ScopedEngine run(exe, sample_document(), port, 0.6);
        // The clock was read before construction, so a full wait cannot measure less than 0.6
        // seconds.
        double waited = seconds_since(start);
        pid = run.pid();
        tracker_.track(pid);
        EXPECT_FALSE(run.started());
        EXPECT_GE(waited, 0.6);
        EXPECT_LT(waited, 0.6 + 0.5 + 1.5);  // at most one attempt late, plus a loaded machine
    }
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(RuntimeTest, ScopedRunOfAnEngineThatEndsAtOnce) {
    fs::path exe = dir_.script("sing-box", "echo 'FATAL bad config' >&2; exit 1");
    int pid = 0;
    auto start = std::chrono::steady_clock::now();
    {
        // The port will never open: the wait ends with the engine, not with the time-out.
        ScopedEngine run(exe, sample_document(), free_ports(1)[0], 60.0);
        pid = run.pid();
        EXPECT_FALSE(run.started());
        // Half the time-out leaves room for a slow machine, yet a wait that ran its full 60
        // seconds would fail.
        EXPECT_LT(seconds_since(start), 30.0);
    }
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(RuntimeTest, ScopedRunOfAMissingEngineRaisesAndLeavesNoFile) {
    // The destructor does not run for an object whose constructor throws, so the temporary
    // document must be removed on the failure path itself.
    EXPECT_THROW(ScopedEngine(dir_ / "missing", sample_document(), 1, 0.1), std::system_error);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(RuntimeTest, DetachedRunWritesTheDocumentAndKeepsRunning) {
    // The folders "home" and "run" do not exist yet; starting the engine has to create them.
    fs::path cfg = dir_ / "home" / "run" / "active.json";
    fs::path exe = dir_.script(
        "sing-box", "echo \"$1 $2 $3\" >> '" + (dir_ / "args").string() + "'\nexec /bin/sleep 30");
    int first = spawn_detached(exe, sample_document(), cfg);
    tracker_.track(first);
    // Read without polling, because the document must be in place when spawn_detached returns.
    EXPECT_EQ(slurp(cfg), json_text::indented(sample_document(), 2));
    EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::others_read, fs::perms::none);

    Json second_doc = sample_document();
    second_doc["log"]["level"] = "error";
    int second = spawn_detached(exe, second_doc, cfg);
    tracker_.track(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(slurp(cfg), json_text::indented(second_doc, 2));
    // Each script appends its line at its own pace after the start, so the test polls until both
    // lines are there.
    ASSERT_TRUE(wait_until(
        [&] {
            return slurp(dir_ / "args") ==
                   "run -c " + cfg.string() + "\n" + "run -c " + cfg.string() + "\n";
        },
        5.0))
        << slurp(dir_ / "args");
    // Both engines run in sessions of their own, the first untouched by the second.
    EXPECT_FALSE(gone(first));
    // A process whose session id equals its own id leads that session.
    EXPECT_EQ(::getsid(first), first);
    EXPECT_EQ(::getsid(second), second);
    // Both engines are still children of the test process and would sleep on, so they are killed
    // and then reaped with waitpid.
    for (int pid : {first, second}) {
        ::kill(pid, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
}

TEST_F(RuntimeTest, DetachedRunThatCannotWriteItsDocumentStartsNothing) {
    // A regular file stands where a parent folder is needed, so the folder for the document cannot
    // be created.
    fs::path blocker = dir_ / "blocker";
    std::ofstream(blocker) << "a file where a folder should be";
    fs::path marker = dir_ / "started";
    fs::path exe = dir_.script("sing-box", "touch '" + marker.string() + "'\nexec /bin/sleep 30");
    EXPECT_ANY_THROW(spawn_detached(exe, sample_document(), blocker / "run" / "active.json"));
    // An engine started by mistake needs a moment to touch the marker; checking at once could miss
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace larkway::engine
