// Node checks on the simulated internet: every check goes through a batch engine (the stand-in)
// to simulated nodes and from there to the loopback endpoints, as in a real scan. The UDP
// check's byte procedure is pinned against a scripted SOCKS5 server.
#include "probing/tester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/config.h"
#include "engine/runtime.h"
#include "https_env.h"
#include "probing/tester_udp.h"
#include "sim_internet.h"
#include "socks_wire.h"
#include "temp_home.h"

namespace larkway::probing {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::NodeBehaviour;
using test::SimNodeSpec;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string STANDIN = LARKWAY_STANDIN_PATH;

TestOptions quick() {
    return {.attempts = 3, .request_timeout = 2.0, .meta_timeout = 2.0, .hold_s = 0};
}

// A simulated internet with its nodes behind one batch engine: port i leads to node i.
class Checks : public ::testing::Test {
  protected:
    void start(std::vector<SimNodeSpec> specs) {
        net_ = std::make_unique<test::SimInternet>(test::SimInternetOptions{.nodes = specs});
        ports_ = engine::free_ports(static_cast<int>(specs.size()));
        Json doc = engine::batch_test_config(net_->records(), ports_);
        engine_ = std::make_unique<engine::ScopedEngine>(STANDIN, doc, ports_.back(), 10.0);
        ASSERT_TRUE(engine_->started());
    }
    std::string proxy(size_t i) const { return "http://127.0.0.1:" + std::to_string(ports_[i]); }
    Result check(size_t i, const TestOptions& options = quick()) {
        return detail::check(client_, proxy(i), net_->record(i), options, slots_);
    }
    test::SimInternet& net() { return *net_; }

    test::TempHome home_;
    std::unique_ptr<test::SimInternet> net_;
    std::vector<int> ports_;
    std::unique_ptr<engine::ScopedEngine> engine_;  // stops before the nodes it leads to
    net::Client client_;
    CheckSlots slots_{8};
};

TEST_F(Checks, AliveNodeGetsEveryField) {
    start({{.country = "DE", .exit_ip = "198.51.100.20"}});
    Result r = check(0);
    EXPECT_TRUE(r.alive);
    EXPECT_FALSE(r.stable);
    EXPECT_EQ(r.error, "");
    ASSERT_TRUE(r.latency_ms.has_value());
    EXPECT_GT(*r.latency_ms, 0.0);
    EXPECT_EQ(r.exit_ip, "198.51.100.20");
    EXPECT_EQ(r.country, "DE");
    EXPECT_EQ(r.local_ok, std::nullopt);  // no site list for DE
    EXPECT_EQ(r.ports_ok, true);
    EXPECT_EQ(r.udp_ok, true);
    EXPECT_EQ(r.speed_mbps, std::nullopt);
    // The traffic really left through the node's own address.
    auto sources = net().stun().sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0], net().node(0).address());
    EXPECT_EQ(net().health().count("/generate_204"), 3u);
}

TEST_F(Checks, FirstProbeTimingOutLeavesTheMeanOfTheOtherTwo) {
    start({{}});
    std::atomic<int> calls{0};
    net().health().route("/generate_204", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::status_only(204);
        int n = calls++;
        reply.delay = n == 0 ? 5.0 : n == 1 ? 0.1 : 0.9;
        return reply;
    });
    TestOptions o = quick();
    o.request_timeout = 2.5;
    Result r = check(0, o);
    EXPECT_TRUE(r.alive);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(calls.load(), 3);
    ASSERT_TRUE(r.latency_ms.has_value());
    // (100 + 900) / 2 plus the way through engine and node; the timed-out probe is no sample
    // (counted, it would make the median 900 or more).
    EXPECT_GE(*r.latency_ms, 500.0);
    EXPECT_LT(*r.latency_ms, 850.0);
}

// A probe that timed out is not followed by another time-out's wait each: the other probes
// go at once. One that was answered (a status, however bad) is followed one at a time.
TEST_F(Checks, ProbesAfterATimeOutGoTogether) {
    start({{}});
    struct Case {
        const char* what;
        double first_delay;  // the first probe's answer
        int first_status;
        bool together;
    };
    const Case cases[] = {{"timed out", 4.0, 204, true}, {"answered 503", 0.0, 503, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mutex;
        std::condition_variable arrived;
        int calls = 0;
        bool together = false;
        net().health().route("/generate_204", [&](const HttpRequest&) {
            std::unique_lock lock(mutex);
            const int n = calls++;
            arrived.notify_all();
            HttpReply reply = HttpReply::status_only(n == 0 ? c.first_status : 204);
            if (n == 0) reply.delay = c.first_delay;
            // The second probe's answer waits a while for the third probe to arrive: it can
            // only when the two are in flight together.
            if (n == 1) together = arrived.wait_for(lock, 2s, [&] { return calls >= 3; });
            return reply;
        });
        TestOptions o = quick();
        o.request_timeout = 3.0;
        auto latency = detail::latency(client_, proxy(0), 3, o.request_timeout);
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(together, c.together);
        EXPECT_TRUE(latency.ms.has_value());
    }
}

// Geolocation does not wait for the port and UDP checks, nor they for it: a node whose
// geolocation hangs (one dying under the checks) costs one time-out there, not one after the
// other. The geolocation's answer waits for the port check to arrive.
TEST_F(Checks, GeolocationGoesTogetherWithThePortCheck) {
    start({{.country = "DE", .exit_ip = "198.51.100.20"}});
    std::mutex mutex;
    std::condition_variable arrived;
    bool port_asked = false, together = false;
    net().health_8080().route("/generate_204", [&](const HttpRequest&) {
        std::lock_guard lock(mutex);
        port_asked = true;
        arrived.notify_all();
        return HttpReply::status_only(204);
    });
    net().geo_primary().route("/json/", [&](const HttpRequest&) {
        std::unique_lock lock(mutex);
        together = arrived.wait_for(lock, 2s, [&] { return port_asked; });
        return HttpReply::json(R"({"query": "198.51.100.20", "countryCode": "DE"})");
    });
    TestOptions o = quick();
    o.meta_timeout = 4.0;
    Result r = check(0, o);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(together);
    EXPECT_EQ(r.ports_ok, true);
    EXPECT_EQ(r.country, "DE");
    EXPECT_EQ(r.exit_ip, "198.51.100.20");
}

TEST_F(Checks, DeadNodesKeepTheReasonAndSkipTheRest) {
    start({{.behaviour = NodeBehaviour::health_403},
           {.behaviour = NodeBehaviour::slow, .slow_delay = 10s}});
    Result forbidden = check(0);
    EXPECT_FALSE(forbidden.alive);
    EXPECT_EQ(forbidden.error, "health 403");
    EXPECT_EQ(forbidden.latency_ms, std::nullopt);
    EXPECT_EQ(net().health().count("/generate_204"), 0u);  // the middlebox answered

    Result slow = check(1);
    EXPECT_FALSE(slow.alive);
    EXPECT_EQ(slow.error, "timeout");
    // Nothing after the latency phase ran for either.
    EXPECT_EQ(net().geo_primary().requests().size(), 0u);
    EXPECT_EQ(net().stun().requests(), 0u);
    EXPECT_EQ(forbidden.ports_ok, std::nullopt);
    EXPECT_EQ(slow.udp_ok, std::nullopt);
}

TEST_F(Checks, GeolocationFallsThroughToTheSecondService) {
    start({{.country = "nl", .exit_ip = "192.0.2.44"}});
    struct Case {
        const char* what;
        HttpReply primary;
    };
    HttpReply bad_status = HttpReply::json(R"({"query": "192.0.2.1", "countryCode": "DE"})");
    bad_status.status = 503;
    const Case cases[] = {
        {"empty address", HttpReply::json(R"({"query": "", "countryCode": "DE"})")},
        {"no address", HttpReply::json(R"({"countryCode": "DE"})")},
        {"not an object", HttpReply::json(R"(["192.0.2.1", "DE"])")},
        {"not JSON", HttpReply::text("<html>rate limited</html>")},
        {"status 503", bad_status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net().geo_primary().route("/json/", c.primary);
        auto [ip, country] = detail::meta(client_, proxy(0), 1.0);
        EXPECT_EQ(ip, "192.0.2.44");
        EXPECT_EQ(country, "NL");  // upper-cased
    }
    // The first service answering well is taken as it is, whatever its content type.
    net().geo_primary().route("/json/",
                              HttpReply::text(R"({"query": "192.0.2.9", "countryCode": "fi"})"));
    EXPECT_EQ(detail::meta(client_, proxy(0), 1.0),
              std::make_pair(std::string("192.0.2.9"), std::string("FI")));
}

TEST_F(Checks, NoGeolocationLeavesEmptyTextsAndTheNodeAlive) {
    start({{}});
    net().geo_primary().route("/json/", HttpReply::json("{}"));
    HttpReply slow = HttpReply::json(R"({"ip": "192.0.2.1", "country": "DE"})");
    slow.delay = 3.0;  // past meta_timeout
    net().geo_secondary().route("/json", slow);
    Result r = check(0);
    EXPECT_TRUE(r.alive);
    EXPECT_EQ(r.exit_ip, "");
    EXPECT_EQ(r.country, "");
    EXPECT_EQ(r.local_ok, std::nullopt);  // unknown country
    EXPECT_EQ(r.ports_ok, true);
}

TEST_F(Checks, LocalSitesDecideForRussianExits) {
    start({{.country = "RU"},
           {.behaviour = NodeBehaviour::blocks_sites, .country = "RU"},
           {.country = "DE"}});
    net().site(1).route("/", HttpReply::redirect(net().site(1).url("/moved"), 302));
    net().site(1).route("/moved", HttpReply::status_only(500));
    EXPECT_EQ(detail::local_ok(client_, proxy(0), "RU"), true);   // 200 and 302 both count as open
    EXPECT_EQ(net().site(1).count("/moved"), 0u);                 // the redirect was not followed
    EXPECT_EQ(detail::local_ok(client_, proxy(1), "RU"), false);  // the node refuses them
    EXPECT_EQ(detail::local_ok(client_, proxy(2), "DE"), std::nullopt);
    EXPECT_EQ(detail::local_ok(client_, proxy(0), ""), std::nullopt);

    // A 403 is an answer too; a 5xx is not.
    net().site(1).route("/", HttpReply::status_only(403));
    EXPECT_EQ(detail::local_ok(client_, proxy(0), "RU"), true);
    net().site(1).route("/", HttpReply::status_only(502));
    EXPECT_EQ(detail::local_ok(client_, proxy(0), "RU"), false);
}

TEST_F(Checks, ASiteTimingOutClosesTheCountryAndBothAreAskedAtOnce) {
    start({{.country = "RU"}});
    std::atomic<long long> arrived[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        net().site(static_cast<size_t>(i)).route("/", [&arrived, i](const HttpRequest&) {
            arrived[i] = Clock::now().time_since_epoch().count();
            HttpReply reply = HttpReply::text("ok");
            if (i == 1) reply.delay = LOCAL_TIMEOUT_S + 5;  // the server's stop cuts it short
            return reply;
        });
    }
    Result r = check(0);
    EXPECT_TRUE(r.alive);
    EXPECT_EQ(r.country, "RU");
    EXPECT_EQ(r.local_ok, false);
    ASSERT_GE(arrived[0].load(), 0);
    ASSERT_GE(arrived[1].load(), 0);
    // Asked one after the other, the second would have waited for the first's whole time-out.
    auto apart = std::chrono::abs(Clock::duration(arrived[0] - arrived[1]));
    EXPECT_LT(apart, 5s);
}

TEST_F(Checks, PortAndUdpFailuresOnlyClearTheirFlags) {
    start({{.behaviour = NodeBehaviour::cut_8080}, {.behaviour = NodeBehaviour::no_udp}});
    Result cut = check(0);
    EXPECT_TRUE(cut.alive);
    EXPECT_EQ(cut.ports_ok, false);
    EXPECT_EQ(cut.udp_ok, true);
    EXPECT_EQ(net().health_8080().count("/generate_204"), 0u);

    Result no_udp = check(1);
    EXPECT_TRUE(no_udp.alive);
    EXPECT_EQ(no_udp.ports_ok, true);
    EXPECT_EQ(no_udp.udp_ok, false);
    EXPECT_EQ(net().stun().requests(), 1u);  // only the first node's
}

TEST_F(Checks, HoldPhaseKeepsSurvivorsAndCatchesTheDpiPattern) {
    start({{.behaviour = NodeBehaviour::dying, .country = "RU", .die_after_s = 2.0}, {}});
    TestOptions o = quick();
    o.hold_s = 4.0;
    Result dying, survivor;
    std::thread other([&] { survivor = check(1, o); });
    dying = check(0, o);
    other.join();

    EXPECT_FALSE(dying.alive);
    EXPECT_FALSE(dying.stable);
    EXPECT_EQ(dying.error, "оборвался через 4с (похоже на DPI)");
    EXPECT_EQ(dying.failure, Failure::dropped);
    // What the first phase found stays.
    EXPECT_EQ(dying.country, "RU");
    EXPECT_EQ(dying.exit_ip, net().node(0).address());
    EXPECT_EQ(dying.local_ok, true);
    EXPECT_EQ(dying.ports_ok, true);
    EXPECT_EQ(dying.udp_ok, true);
    EXPECT_TRUE(dying.latency_ms.has_value());
    EXPECT_GT(net().node(0).resets(), 0u);

    EXPECT_TRUE(survivor.alive);
    EXPECT_TRUE(survivor.stable);
    EXPECT_EQ(survivor.error, "");
    EXPECT_EQ(net().health().count("/generate_204"), 3u + 3u + 1u);  // the dead probe got none
}

// A health address that answers from a script: the first `ok_first` requests with 204, then
// one reply of the script each (0: drop the connection, else that status), then 204 again.
// Counts the requests.
struct HealthScript {
    int ok_first = 0;
    std::vector<int> script;
    std::atomic<int> calls{0};
    HttpReply operator()() {
        int n = calls++;
        int i = n - ok_first;
        if (i < 0 || i >= static_cast<int>(script.size())) return HttpReply::status_only(204);
        if (script[static_cast<size_t>(i)] == 0) {
            HttpReply dropped;
            dropped.drop = true;
            return dropped;
        }
        return HttpReply::status_only(script[static_cast<size_t>(i)]);
    }
};

TEST_F(Checks, TheSurvivalProbeIsTriedAgainBeforeTheVerdict) {
    start({{}});
    struct Case {
        std::vector<int> after_hold;
        bool kept;
        int probes;  // survival requests made
    };
    const Case cases[] = {
        {{}, true, 1},               // answered at once
        {{0}, true, 2},              // one lost connection, then an answer
        {{502, 0}, true, 3},         // the last try answers
        {{0, 0, 0}, false, 3},       // a persistent cut
        {{0, 502, 0, 0}, false, 3},  // three failures end it; no fourth try
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.after_hold));
        auto script = std::make_shared<HealthScript>();
        script->ok_first = 3;
        script->script = c.after_hold;
        net().health().route("/generate_204", [script](const HttpRequest&) { return (*script)(); });
        TestOptions o = quick();
        o.hold_s = 0.5;
        Result r = check(0, o);
        EXPECT_EQ(r.stable, c.kept);
        EXPECT_EQ(r.alive, c.kept);
        EXPECT_EQ(script->calls.load(), 3 + c.probes);
        if (c.kept) {
            EXPECT_EQ(r.error, "");
        } else {
            EXPECT_EQ(r.error, "оборвался через 1с (похоже на DPI)");
            EXPECT_EQ(r.failure, Failure::dropped);
        }
    }
}

TEST_F(Checks, ADeadNodesReasonIsTheStrongestEvidence) {
    start({{}});
    struct Case {
        std::vector<int> replies;
        std::string reason;  // empty: a failed connection's own text
    };
    const Case cases[] = {
        {{403, 502, 502}, "health 403"}, {{502, 502, 403}, "health 403"},
        {{502, 0, 0}, "health 502"},     {{0, 0, 503}, "health 503"},
        {{500, 404, 0}, "health 404"},   {{0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.replies));
        auto script = std::make_shared<HealthScript>();
        script->script = c.replies;
        net().health().route("/generate_204", [script](const HttpRequest&) { return (*script)(); });
        Result r = check(0);
        EXPECT_FALSE(r.alive);
        EXPECT_EQ(r.failure, Failure::unreachable);
        if (c.reason.empty()) {
            EXPECT_FALSE(r.error.empty());
            EXPECT_EQ(r.error.rfind("health", 0), std::string::npos) << r.error;
        } else {
            EXPECT_EQ(r.error, c.reason);
        }
    }
}

TEST_F(Checks, SurvivalLatencyReplacesASlowerMedian) {
    start({{}});
    std::atomic<int> calls{0};
    net().health().route("/generate_204", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::status_only(204);
        reply.delay = calls++ < 3 ? 1.0 : 0.0;
        return reply;
    });
    TestOptions o = quick();
    o.request_timeout = 3.0;
    o.hold_s = 0.2;
    Result r = check(0, o);
    EXPECT_TRUE(r.stable);
    ASSERT_TRUE(r.latency_ms.has_value());
    EXPECT_LT(*r.latency_ms, 700.0);  // the quick survival probe, not the 1000-ms median
}

TEST_F(Checks, SlotsAreFreeDuringThePauseAndAllReturned) {
    start({{.country = "DE"}, {.behaviour = NodeBehaviour::health_403}});
    CheckSlots one(1);
    TestOptions o = quick();
    o.hold_s = 3.0;
    std::atomic<bool> done{false};
    std::thread holder([&] {
        detail::check(client_, proxy(0), net().record(0), o, one);
        done = true;
    });
    // Wait until the first phase has run its last sub-checks, then the slot must come free
    // well before the pause ends.
    auto until = Clock::now() + 5s;
    while ((net().stun().requests() == 0 || net().health_8080().count("/generate_204") == 0) &&
           Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    bool got = one.try_acquire_for(2s);
    EXPECT_TRUE(got);
    EXPECT_FALSE(done.load());
    if (got) one.release();
    holder.join();

    // A dead node returns its slot as well.
    detail::check(client_, proxy(1), net().record(1), o, one);
    EXPECT_TRUE(one.try_acquire());
    EXPECT_FALSE(one.try_acquire());
    one.release();
}

TEST_F(Checks, SpeedCountsWhatArrivedInTime) {
    start({{}});
    auto speed = [&](double timeout) {
        return detail::speed(client_, proxy(0), 3'000'000, timeout);
    };

    auto full = speed(5.0);
    ASSERT_TRUE(full.has_value());
    EXPECT_GT(*full, 0.0);
    EXPECT_EQ(net().speed().requests().back().query, "bytes=3000000");

    HttpReply cut = HttpReply::text(std::string(3'000'000, 'x'));
    cut.cut_after = 40'000;
    net().speed().route("/__down", cut);
    EXPECT_EQ(speed(5.0), std::nullopt);

    HttpReply slow = HttpReply::text(std::string(8'000'000, 'x'));
    slow.rate = 2'000'000;  // about 2 MB in the second before the time-out
    net().speed().route("/__down", slow);
    auto partial = speed(1.0);
    ASSERT_TRUE(partial.has_value());
    EXPECT_GT(*partial, 1.0);
    EXPECT_LT(*partial, 40.0);

    // Through detail::check: rounded to two decimals.
    net().speed().route("/__down", HttpReply::text(std::string(500'000, 'x')));
    TestOptions o = quick();
    o.speed = true;
    o.speed_bytes = 500'000;
    Result r = check(0, o);
    ASSERT_TRUE(r.speed_mbps.has_value());
    EXPECT_DOUBLE_EQ(*r.speed_mbps, std::round(*r.speed_mbps * 100) / 100);
}

TEST_F(Checks, ProbeExitAsksThroughAnyLocalProxy) {
    start({{.country = "se", .exit_ip = "192.0.2.77"}});
    EXPECT_EQ(probe_exit(ports_[0], 2.0),
              std::make_pair(std::string("192.0.2.77"), std::string("SE")));
    // Nothing listening: two empty texts, no error.
    int closed = engine::free_ports(1)[0];
    EXPECT_EQ(probe_exit(closed, 1.0), std::make_pair(std::string(), std::string()));
}

TEST(CheckRecords, BlankAndFailedResultsCopyTheNode) {
    Node node = test::sim_node_record("vless", "127.10.1.1", 443, "sim node");
    node.source = "https://example.invalid/list.txt";
    double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Result r = failed(node, BAD_CONFIG);
    EXPECT_EQ(r.key, node.key());
    EXPECT_EQ(r.name, "sim node");
    EXPECT_EQ(r.protocol, "vless");
    EXPECT_EQ(r.endpoint, "127.10.1.1:443");
    EXPECT_EQ(r.source, node.source);
    EXPECT_EQ(r.security, node.security());
    EXPECT_EQ(r.transport, node.transport());
    EXPECT_EQ(r.node, node.to_dict());
    EXPECT_EQ(r.error, "движок не принял конфиг узла");
    EXPECT_FALSE(r.alive);
    EXPECT_GE(r.checked_at, before - 1);
    EXPECT_LE(r.checked_at, before + 60);
    EXPECT_EQ(blank_result(node).error, "");
}

TEST(CheckRecords, LocalSitesComeFromTheEndpoints) {
    test::TempHome home;
    test::set_endpoints(
        Json{{"ru_sites", Json::array({"https://127.0.0.1:1/a", "https://127.0.0.1:2/b"})}});
    auto sites = LOCAL_SITES();
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_THAT(sites["RU"],
                ::testing::ElementsAre("https://127.0.0.1:1/a", "https://127.0.0.1:2/b"));
}

// ---- the UDP check's bytes, against a scripted SOCKS5 server ----

// One UDP association: records what the client sends, answers with `reply_code`, and lets
// its relay answer the first datagram with `answer_bytes` bytes (0: no answer).
class ScriptedSocks {
  public:
    ScriptedSocks(uint8_t reply_code, size_t answer_bytes)
        : listener_(test::listen_tcp("127.0.0.1", 0)),
          relay_(test::bind_udp("127.0.0.1")),
          thread_([this, reply_code, answer_bytes] { serve(reply_code, answer_bytes); }) {}
    ~ScriptedSocks() { finish(); }

    int port() const { return test::local_port(listener_.get()); }
    // Valid once the client has closed its connection.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

    std::vector<uint8_t> greeting, request, datagram;
    size_t datagrams = 0;

  private:
    void serve(uint8_t reply_code, size_t answer_bytes) {
        if (!test::wait_readable(listener_.get(), 5.0)) return;
        test::Fd conn(::accept(listener_.get(), nullptr, nullptr));
        greeting.resize(3);
        if (!test::read_exact(conn.get(), greeting.data(), 3, 5.0)) return;
        const uint8_t choice[2] = {5, 0};
        test::write_all(conn.get(), choice, 2);
        request.resize(10);
        if (!test::read_exact(conn.get(), request.data(), 10, 5.0)) return;
        uint16_t relay_port = test::local_port(relay_.get());
        // The relay address in the reply is a decoy: the client must use 127.0.0.1.
        const uint8_t reply[10] = {5,
                                   reply_code,
                                   0,
                                   1,
                                   10,
                                   9,
                                   8,
                                   7,
                                   static_cast<uint8_t>(relay_port >> 8),
                                   static_cast<uint8_t>(relay_port & 0xff)};
        test::write_all(conn.get(), reply, sizeof reply);
        if (reply_code == 0 && test::wait_readable(relay_.get(), 5.0)) {
            datagram.resize(2048);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(relay_.get(), datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
            ++datagrams;
            if (answer_bytes > 0) {
                std::vector<uint8_t> answer(answer_bytes, 0);
                ::sendto(relay_.get(), answer.data(), answer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        // The client ends the association by closing; whatever it sent before is queued.
        char c;
        test::wait_readable(conn.get(), 5.0);
        [[maybe_unused]] auto r = ::recv(conn.get(), &c, 1, 0);
        uint8_t buf[2048];
        while (::recv(relay_.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) ++datagrams;
    }

    test::Fd listener_, relay_;
    std::thread thread_;
};

class UdpCheck : public ::testing::Test {
  protected:
    void SetUp() override { test::set_endpoints(Json{{"stun", "127.0.0.1:3478"}}); }
    test::TempHome home_;
};

TEST_F(UdpCheck, SendsTheAssociateRequestAndOneStunBindingRequest) {
    ScriptedSocks socks(0, 30);
    EXPECT_TRUE(detail::udp_ok(socks.port(), 2.0));
    socks.finish();
    EXPECT_THAT(socks.greeting, ::testing::ElementsAre(5, 1, 0));
    EXPECT_THAT(socks.request, ::testing::ElementsAre(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(socks.datagrams, 1u);
    ASSERT_EQ(socks.datagram.size(), 30u);
    const std::vector<uint8_t> head(socks.datagram.begin(), socks.datagram.begin() + 18);
    // SOCKS header to 127.0.0.1:3478 (0x0d96), then Binding request, length 0, magic cookie.
    EXPECT_THAT(head, ::testing::ElementsAre(0, 0, 0, 1, 127, 0, 0, 1, 0x0d, 0x96, 0x00, 0x01, 0x00,
                                             0x00, 0x21, 0x12, 0xA4, 0x42));
}

TEST_F(UdpCheck, AnswerSizeAndReplyCodeDecide) {
    struct Case {
        uint8_t code;
        size_t answer;
        bool ok;
        size_t datagrams;
    };
    const Case cases[] = {
        {0, 30, true, 1},  {0, 31, true, 1},
        {0, 20, false, 1}, {0, 0, false, 1},  // no answer within the time-out
        {7, 30, false, 0},                    // command not supported: no datagram at all
        {1, 30, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + ", answer " + std::to_string(c.answer));
        ScriptedSocks socks(c.code, c.answer);
        EXPECT_EQ(detail::udp_ok(socks.port(), 0.5), c.ok);
        socks.finish();
        EXPECT_EQ(socks.datagrams, c.datagrams);
    }
}

TEST_F(UdpCheck, NothingListeningOrAnEarlyCloseIsFalse) {
    int closed = engine::free_ports(1)[0];
    EXPECT_FALSE(detail::udp_ok(closed, 0.5));
    EXPECT_FALSE(detail::udp_ok(0, 0.5));

    // A server that closes after the greeting.
    test::Fd listener = test::listen_tcp("127.0.0.1", 0);
    std::thread server([&] {
        test::Fd conn(::accept(listener.get(), nullptr, nullptr));
        uint8_t g[3];
        test::read_exact(conn.get(), g, 3, 5.0);
    });
    EXPECT_FALSE(detail::udp_ok(test::local_port(listener.get()), 2.0));
    server.join();
}

TEST(UdpTarget, TheStunPortIsPartOfTheEndpointsValue) {
    using udp::stun_target;
    EXPECT_EQ(stun_target("stun.l.google.com:19302"),
              std::make_pair(std::string("stun.l.google.com"), uint16_t{19302}));
    EXPECT_EQ(stun_target("127.0.0.1:3478"),
              std::make_pair(std::string("127.0.0.1"), uint16_t{3478}));
    EXPECT_EQ(stun_target("stun.example"),
              std::make_pair(std::string("stun.example"), uint16_t{19302}));
    EXPECT_EQ(stun_target("[::1]:5"), std::make_pair(std::string("::1"), uint16_t{5}));
}

}  // namespace
}  // namespace larkway::probing
