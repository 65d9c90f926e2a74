#include "net/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/concurrency.h"
#include "core/files.h"
#include "https_env.h"
#include "https_proxy.h"
#include "https_server.h"
#include "net/endpoints.h"
#include "temp_home.h"
#include "test_ca.h"

namespace larkway::net {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

// A loopback port nobody listens on: bound, then closed.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

Request get(const std::string& url, double timeout = 5.0) {
    Request r;
    r.url = url;
    r.timeout = timeout;
    return r;
}

class NetTest : public ::testing::Test {
  protected:
    test::TempHome home;
    test::TestCa ca;
    HttpServer https{{.tls = true, .cert = ca.issue()}};
    HttpServer http{};

    void SetUp() override { test::trust_test_ca(ca); }
    void TearDown() override {
        reload_endpoints();
        reset_trust_for_tests();
    }
};

TEST_F(NetTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    https.route("/echo", [](const HttpRequest& r) {
        HttpReply reply = HttpReply::text(r.method + "|" + r.body + "|" + r.header("X-Test"));
        reply.headers.emplace_back("X-Answer", "yes");
        return reply;
    });
    struct Case {
        std::string method, body, expected;
    };
    for (const Case& c : {Case{"GET", "", "GET||v"}, Case{"POST", "a=1", "POST|a=1|v"},
                          Case{"put", "{}", "PUT|{}|v"}, Case{"DELETE", "", "DELETE||v"}}) {
        Request r = get(https.url("/echo"));
        r.method = c.method;
        r.body = c.body;
        r.headers = {{"X-Test", "v"}};
        Response resp = perform(r);
        ASSERT_TRUE(resp.ok()) << c.method << ": " << resp.failure_text();
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.expected);
        EXPECT_EQ(resp.header("x-answer"), "yes");
        EXPECT_EQ(resp.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(resp.header("X-Missing"), "");
    }
    auto seen = https.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].header("Content-Length"), "3");
    EXPECT_EQ(seen[0].peer_address, "127.0.0.1");
    EXPECT_TRUE(seen[0].tls);
}

TEST_F(NetTest, ErrorStatusIsAnAnswerNotAFailure) {
    Response resp = perform(get(https.url("/nothing-here")));
    EXPECT_TRUE(resp.ok());
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "not found");
}

TEST_F(NetTest, RedirectsFollowedOrReturned) {
    http.route("/moved", HttpReply::redirect(https.url("/target")));
    https.route("/target", HttpReply::text("arrived"));

    Response followed = perform(get(http.url("/moved")));
    ASSERT_TRUE(followed.ok()) << followed.failure_text();
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "arrived");
    EXPECT_EQ(followed.effective_url, https.url("/target"));
    EXPECT_EQ(followed.header("Location"), "");  // headers of the last answer only

    Request no_follow = get(http.url("/moved"));
    no_follow.follow_redirects = false;
    Response stopped = perform(no_follow);
    EXPECT_EQ(stopped.status, 302);
    EXPECT_EQ(stopped.header("location"), https.url("/target"));
    EXPECT_EQ(https.count("/target"), 1u);
}

TEST_F(NetTest, RedirectToAFileIsNeverFollowed) {
    http.route("/evil", HttpReply::redirect("file:///etc/passwd"));
    Response resp = perform(get(http.url("/evil")));
    EXPECT_EQ(resp.failure, Failure::url) << resp.failure_text();
    EXPECT_EQ(resp.body, "");
}

TEST_F(NetTest, FailuresCarryTheirKind) {
    HttpReply slow = HttpReply::text("late");
    slow.delay = 10;
    https.route("/slow", slow);
    HttpReply dropped;
    dropped.drop = true;
    https.route("/drop", dropped);
    HttpReply cut = HttpReply::text(std::string(1000, 'x'));
    cut.cut_after = 100;
    http.route("/cut", cut);
    http.route("/big", HttpReply::text(std::string(5000, 'x')));

    struct Case {
        std::string name;
        Request request;
        Failure kind;
        const char* text;  // what logs and stored errors begin with
    };
    Request big = get(http.url("/big"));
    big.max_body = 1000;
    std::vector<Case> cases = {
        {"timeout", get(https.url("/slow"), 0.3), Failure::timeout, "timeout"},
        {"refused", get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"),
         Failure::refused, "refused"},
        {"reset", get(https.url("/drop")), Failure::reset, "reset"},
        {"partial", get(http.url("/cut")), Failure::partial, "partial"},
        {"size", big, Failure::size, "size"},
        {"url", get("gopher://127.0.0.1/"), Failure::url, "url"},
    };
    for (const auto& c : cases) {
        Response resp = perform(c.request);
        EXPECT_FALSE(resp.ok()) << c.name;
        EXPECT_TRUE(resp.failure == c.kind) << c.name << ": " << resp.failure_text();
        EXPECT_FALSE(resp.failure_message.empty()) << c.name;
        EXPECT_EQ(resp.failure_text(), std::string(c.text) + ": " + resp.failure_message);
    }
}

// The kinds' texts begin the errors that results and the lists' reports store and show, so
// they stay exactly these; "none" has none.
TEST(NetFailure, EachKindHasItsStoredText) {
    const std::vector<std::pair<Failure, std::string>> texts = {
        {Failure::none, ""},           {Failure::timeout, "timeout"}, {Failure::refused, "refused"},
        {Failure::reset, "reset"},     {Failure::tls, "tls"},         {Failure::dns, "dns"},
        {Failure::proxy, "proxy"},     {Failure::http, "http"},       {Failure::size, "size"},
        {Failure::aborted, "aborted"}, {Failure::partial, "partial"}, {Failure::url, "url"},
        {Failure::other, "network"},
    };
    for (const auto& [failure, text] : texts) EXPECT_EQ(failure_name(failure), text);
    Response refused;
    refused.failure = Failure::refused;
    refused.failure_message = "Connection refused";
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure_text(), "refused: Connection refused");
    EXPECT_TRUE(Response{}.ok());
}

TEST_F(NetTest, TimeoutCoversASlowBody) {
    HttpReply trickle = HttpReply::text(std::string(100000, 'x'));
    trickle.rate = 10000;  // ten seconds for the whole body
    http.route("/trickle", trickle);
    Response resp = perform(get(http.url("/trickle"), 0.5));
    EXPECT_EQ(resp.failure, Failure::timeout);
    EXPECT_LT(resp.elapsed, 3.0);
}

TEST_F(NetTest, SinkReceivesTheBodyAndCanStopIt) {
    const std::string body(300000, 'z');
    http.route("/data", HttpReply::text(body));
    std::size_t received = 0;
    Request r = get(http.url("/data"));
    r.max_body = 10;  // does not limit a streamed body
    r.sink = [&](const char*, std::size_t n) {
        received += n;
        return true;
    };
    Response resp = perform(r);
    ASSERT_TRUE(resp.ok()) << resp.failure_text();
    EXPECT_EQ(received, body.size());
    EXPECT_TRUE(resp.body.empty());

    r.sink = [](const char*, std::size_t) { return false; };
    resp = perform(r);
    EXPECT_EQ(resp.failure, Failure::aborted);
}

TEST_F(NetTest, CertificateFromAnotherRootFailsUnlessVerificationIsOff) {
    test::TestCa stranger("stranger CA");
    HttpServer foreign({.tls = true, .cert = stranger.issue()});
    foreign.route("/", HttpReply::text("hello"));

    Response resp = perform(get(foreign.url("/")));
    EXPECT_EQ(resp.failure, Failure::tls) << resp.failure_text();
    EXPECT_NE(resp.failure_message.find("certificate"), std::string::npos) << resp.failure_text();

    Request unverified = get(foreign.url("/"));
    unverified.verify_tls = false;
    resp = perform(unverified);
    ASSERT_TRUE(resp.ok()) << resp.failure_text();
    EXPECT_EQ(resp.body, "hello");

    // Once the stranger's root is the bundle, the same server is trusted.
    test::trust_test_ca(stranger);
    resp = perform(get(foreign.url("/")));
    ASSERT_TRUE(resp.ok()) << resp.failure_text();
    EXPECT_EQ(resp.body, "hello");
}

TEST_F(NetTest, NameMismatchFails) {
    HttpServer wrong_name({.tls = true, .cert = ca.issue({"other.example"})});
    wrong_name.route("/", HttpReply::text("hello"));
    Response resp = perform(get(wrong_name.url("/")));
    EXPECT_EQ(resp.failure, Failure::tls) << resp.failure_text();
    EXPECT_NE(resp.failure_message.find("127.0.0.1"), std::string::npos) << resp.failure_text();
}

TEST_F(NetTest, MissingOrEmptyBundleFailsVerifiedRequestsOnly) {
    https.route("/", HttpReply::text("hello"));
    http.route("/", HttpReply::text("plain"));
    auto empty = home.path() / "empty.pem";
    files::write_atomic(empty, "");
    for (const std::string& bundle : {(home.path() / "absent.pem").string(), empty.string()}) {
        test::set_endpoints(Json{{"ca_bundle", bundle}});
        EXPECT_EQ(ca_bundle_path(), bundle);
        Response resp = perform(get(https.url("/")));
        EXPECT_EQ(resp.failure, Failure::tls);
        EXPECT_NE(resp.failure_message.find(bundle), std::string::npos) << resp.failure_message;

        Request unverified = get(https.url("/"));
        unverified.verify_tls = false;
        EXPECT_TRUE(perform(unverified).ok());
        EXPECT_TRUE(perform(get(http.url("/"))).ok());
    }
}

TEST_F(NetTest, ShippedBundleIsFoundBesideTheBuildAndDoesNotTrustTheTestCa) {
    test::set_endpoints(Json{{"ca_bundle", ""}});
    const std::string path = ca_bundle_path().string();
    EXPECT_TRUE(path.ends_with("resources/cacert.pem")) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    https.route("/", HttpReply::text("hello"));
    Response resp = perform(get(https.url("/")));
    EXPECT_EQ(resp.failure, Failure::tls) << resp.failure_text();
}

TEST_F(NetTest, ProxyCarriesPlainRequestsAndTunnels) {
    test::HttpProxy proxy;
    http.route("/p", HttpReply::text("via plain"));
    https.route("/t", HttpReply::text("via tunnel"));

    Request plain = get(http.url("/p"));
    plain.proxy = proxy.url();
    Response resp = perform(plain);
    ASSERT_TRUE(resp.ok()) << resp.failure_text();
    EXPECT_EQ(resp.body, "via plain");

    Request tunnel = get(https.url("/t"));
    tunnel.proxy = proxy.url();
    resp = perform(tunnel);
    ASSERT_TRUE(resp.ok()) << resp.failure_text();
    EXPECT_EQ(resp.body, "via tunnel");
    EXPECT_EQ(resp.header("Content-Length"), "10");  // not the tunnel's own answer

    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "GET " + http.url("/p"));
    EXPECT_EQ(seen[1], "CONNECT 127.0.0.1:" + std::to_string(https.port()));

    proxy.refuse_connect(403);
    resp = perform(tunnel);
    EXPECT_EQ(resp.failure, Failure::proxy) << resp.failure_text();

    Request dead_proxy = get(https.url("/t"));
    dead_proxy.proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    EXPECT_EQ(perform(dead_proxy).failure, Failure::proxy);
}

TEST_F(NetTest, ClientLimitsRequestsInFlight) {
    std::atomic<int> now{0}, most{0};
    https.route("/busy", [&](const HttpRequest&) {
        int n = ++now;
        int prev = most.load();
        while (n > prev && !most.compare_exchange_weak(prev, n)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --now;
        return HttpReply::text("done");
    });
    Client client(3);
    EXPECT_EQ(client.max_connections(), 3);
    std::atomic<int> ok{0};
    {
        TaskGroup group;
        for (int i = 0; i < 12; ++i)
            group.spawn([&] {
                if (client.perform(get(https.url("/busy"))).body == "done") ++ok;
            });
        group.wait();
    }
    EXPECT_EQ(ok.load(), 12);
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 2);
}

TEST_F(NetTest, ManyConcurrentVerifiedRequests) {
    https.route("/n", [](const HttpRequest& r) { return HttpReply::text(r.query); });
    Client client;
    std::atomic<int> right{0};
    {
        TaskGroup group;
        for (int i = 0; i < 64; ++i)
            group.spawn([&, i] {
                Response resp = client.perform(get(https.url("/n?" + std::to_string(i))));
                if (resp.ok() && resp.body == std::to_string(i)) ++right;
            });
        group.wait();
    }
    EXPECT_EQ(right.load(), 64);
}

// More transfers in one set than the client keeps idle handles for: the handles given back
// beyond that are freed as their transfers end, while the set still reads curl's messages
// (each lives inside its transfer's handle; the address sanitizer saw one read after its
// handle was freed).
TEST_F(NetTest, ASetOfMoreRequestsThanIdleHandlesAnswersEach) {
    http.route("/n", [](const HttpRequest& r) { return HttpReply::text(r.query); });
    Client client;
    std::vector<Request> requests;
    for (int i = 0; i < 48; ++i) requests.push_back(get(http.url("/n?" + std::to_string(i))));
    std::vector<Response> answers = RequestSet(client, requests).finish();
    ASSERT_EQ(answers.size(), 48u);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(answers[i].body, std::to_string(i)) << i;
}

}  // namespace
}  // namespace larkway::net
