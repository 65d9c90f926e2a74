// The browser extension's local API against the real server on loopback: the guards, the
// body rules and the routes, a battery of hostile requests, the connection code's file, a
// port held by another program and a load run with wrk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/local_api.h"
#include "app_core_access.h"
#include "app_setup.h"
#include "connection/connector.h"
#include "core/concurrency.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "proxy_settings.h"
#include "sim_internet.h"
#include "sim_process.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::app::local_api {
namespace {

namespace fs = std::filesystem;

// One parsed reply. Header names are kept exactly as the server wrote them, so lookups are
// case-sensitive, and a repeated header keeps its last value.
struct Answer {
    int status = -1;  // -1: no status line came back
    std::string version;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Opens a TCP connection to the loopback address. The caller owns the descriptor and has to close
// it; -1 means that nothing accepted the connection.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ten seconds without a byte end a receive, so a server that stays silent fails a test instead
    // of hanging it.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Answer read_answer(int fd) {
    std::string raw;
    char buffer[4096];
    // A signal to this process (an engine's end while a connection starts) interrupts the wait.
    for (long n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) raw.append(buffer, n);
    Answer answer;
    std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return answer;
    answer.version = raw.substr(0, raw.find(' '));
    answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    std::size_t line = raw.find("\r\n") + 2;
    while (line < head_end) {
        std::size_t end = raw.find("\r\n", line);
        std::string text = raw.substr(line, end - line);
        std::size_t colon = text.find(':');
        if (colon != std::string::npos)
            answer.headers[text.substr(0, colon)] =
                text.substr(text.find_first_not_of(' ', colon + 1));
        line = end + 2;
    }
    answer.body = raw.substr(head_end + 4);
    return answer;
}

// Sends the bytes as they stand (a failed send is the server having closed), then reads the
// whole answer.
Answer send_raw(int port, const std::string& raw) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    for (std::size_t sent = 0; sent < raw.size();) {
        long n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    Answer answer = read_answer(fd);
    ::close(fd);
    return answer;
}

// Runs a real VpnApp and a real LocalApi for each test, with a private home folder and a simulated
// internet. Tests talk to the server over a socket through request and send_raw, and look at the
// app directly to see what a request caused. The member code is what request sends, so a test that
// changes the code on disk has to update it as well.
class LocalApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::reset_proxy_settings();
        AppSystem s;
        // Without TUN and administrator rights, and with a relaunch that is refused, connections
        // have to go through the local proxy.
        s.connector = {.tun_supported = false, .is_admin = [] { return false; }};
        s.relaunch_as_admin = [](const std::vector<std::string>&) { return false; };
        s.open_folder = [](const fs::path&) {};
        s.stable_probe = {2, 0.5, 5.0};
        // A free port instead of a fixed one keeps the test clear of a proxy already running on
        // the machine.
        s.proxy_port = engine::free_ports(1)[0];
        // Ten minutes is longer than any single wait in these tests.
        s.watch_interval_s = 600;
        app = std::make_unique<VpnApp>([] {}, s);
        port = engine::free_ports(1)[0];
        api = std::make_unique<LocalApi>(*app, port);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // server.
        ASSERT_TRUE(api->start());
        code = load_or_create_token();
    }
    // The reverse of the order in SetUp: the server was built on *app, so it has to be gone before
    // the app is.
    void TearDown() override {
        api.reset();
        app.reset();
    }

    // The exact Host value the server accepts, port included; a Host without the port is refused.
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // A request with the right Host and code unless the extra headers say otherwise.
    std::string request(const std::string& method, const std::string& target,
                        const std::string& headers = "", const std::string& body = "",
                        bool with_code = true) {
        std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
        if (with_code) out += "Authorization: Bearer " + code + "\r\n";
        out += headers;
        // Extra headers may bring a Content-Length of their own, so a case can announce a length
        // that its body does not have.
        if (method == "POST" && headers.find("Content-Length") == std::string::npos)
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "\r\n" + body;
    }

    Answer get_state() { return send_raw(port, request("GET", "/api/state")); }

    // Declared first and so destroyed last: the folder outlives everything below that may still
    // use files in it.
    test::TempHome home;
    // Every outside host on loopback, and two nodes for the connections.
    test::SimInternet net{{.nodes = {{.country = "DE"}, {.country = "NL"}}}};
    std::unique_ptr<VpnApp> app;
    std::unique_ptr<LocalApi> api;
    int port = 0;
    std::string code;
};

TEST_F(LocalApiTest, TheStateForTheRightHostAndCodeWithExtensionOriginsMirrored) {
    Answer a = get_state();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.version, "HTTP/1.0");
    EXPECT_EQ(a.headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(a.headers["Cache-Control"], "no-store");
    EXPECT_EQ(a.headers["Server"], "larkway");
    EXPECT_EQ(a.headers["Content-Length"], std::to_string(a.body.size()));
    EXPECT_EQ(a.headers.count("Access-Control-Allow-Origin"), 0u);
    Json state = Json::parse(a.body);
    std::vector<std::string> keys;
    for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"busy", "connected", "blocked", "mode", "location",
                                              "current", "endpoint", "alive", "locations",
                                              "second_hop_active", "note", "note_id",
                                              "browser_only", "proxy", "session"}));
    EXPECT_EQ(state["proxy"], (Json{{"host", "127.0.0.1"}, {"port", app->proxy_port()}}));
    EXPECT_EQ(state["browser_only"], false);
    EXPECT_EQ(state["session"], "none");

    const std::string origin = "chrome-extension://abcdefghijklmnop";
    Answer ext = send_raw(port, request("GET", "/api/state", "Origin: " + origin + "\r\n"));
    EXPECT_EQ(ext.status, 200);
    EXPECT_EQ(ext.headers["Access-Control-Allow-Origin"], origin);
    EXPECT_EQ(ext.headers["Vary"], "Origin");

    // The other name of this server, and the bare code.
    std::string by_name = "GET /api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                          "\r\nAuthorization:  " + code + " \r\n\r\n";
    EXPECT_EQ(send_raw(port, by_name).status, 200);

    // The preflight needs no code; a web page's gets nothing.
    Answer pre =
        send_raw(port, request("OPTIONS", "/api/connect", "Origin: " + origin + "\r\n", "", false));
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.headers["Access-Control-Allow-Methods"], "GET, POST");
    EXPECT_EQ(pre.headers["Access-Control-Allow-Headers"],
              "Authorization, Content-Type, X-Larkway-Nonce");
    EXPECT_EQ(pre.headers["Access-Control-Allow-Origin"], origin);
    EXPECT_EQ(pre.body, "");
    Answer page = send_raw(
        port, request("OPTIONS", "/api/connect", "Origin: https://example.org\r\n", "", false));
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body, R"({"error":"forbidden"})");
}

TEST_F(LocalApiTest, TheHostileBatteryIsRefusedAndTheServerGoesOn) {
    const std::string p = std::to_string(port);
    const std::string forbidden = R"({"error":"forbidden"})";
    const std::string need_code = R"({"error":"нужен код подключения из приложения"})";
    const std::string bad_code = R"({"error":"код страны — две буквы или пусто для авто"})";
    auto raw = [&](const std::string& host_line, const std::string& rest = "") {
        return "GET /api/state HTTP/1.1\r\n" + host_line + "Authorization: Bearer " + code +
               "\r\n" + rest + "\r\n";
    };
    struct Case {
        std::string name, bytes;
        int status;
        std::string body;  // empty: the HTTP layer's own text
    };
    const std::vector<Case> cases = {
        {"other host", raw("Host: example.org:" + p + "\r\n"), 403, forbidden},
        {"empty host", raw("Host: \r\n"), 403, forbidden},
        {"host without port", raw("Host: 127.0.0.1\r\n"), 403, forbidden},
        {"rebinding name", raw("Host: localhost.evil:" + p + "\r\n"), 403, forbidden},
        {"http origin", raw("Host: " + host() + "\r\n", "Origin: http://example.org\r\n"), 403,
         forbidden},
        {"https origin", raw("Host: " + host() + "\r\n", "Origin: https://example.org\r\n"), 403,
         forbidden},
        {"null origin", raw("Host: " + host() + "\r\n", "Origin: null\r\n"), 403, forbidden},
        {"wrong code",
         request("GET", "/api/state", "Authorization: Bearer x" + code + "\r\n", "", false), 401,
         need_code},
        {"no code", request("GET", "/api/state", "", "", false), 401, need_code},
        {"bearer alone", request("GET", "/api/state", "Authorization: Bearer \r\n", "", false), 401,
         need_code},
        {"basic code",
         request("GET", "/api/state", "Authorization: Basic " + code + "\r\n", "", false), 401,
         need_code},
        {"4097 bytes", request("POST", "/api/connect", "Content-Length: 4097\r\n"), 400,
         R"({"error":"слишком большой запрос"})"},
        {"negative length", request("POST", "/api/connect", "Content-Length: -1\r\n"), 400, ""},
        {"length not a number", request("POST", "/api/connect", "Content-Length: abc\r\n"), 400,
         ""},
        {"invalid JSON", request("POST", "/api/connect", "", "{\"browser_only\": tru"), 400,
         R"({"error":"тело запроса — не JSON"})"},
        {"invalid UTF-8", request("POST", "/api/connect", "", "{\"browser_only\": \"\xff\xfe\"}"),
         400, R"({"error":"тело запроса — не UTF-8"})"},
        {"code RUS", request("POST", "/api/location", "", R"({"code": "RUS"})"), 400, bad_code},
        {"code 12", request("POST", "/api/location", "", R"({"code": "12"})"), 400, bad_code},
        {"code null", request("POST", "/api/location", "", R"({"code": null})"), 400, bad_code},
        {"query string", request("GET", "/api/state?x=1"), 404, R"({"error":"not found"})"},
        {"other route", request("POST", "/api/connect/"), 404, R"({"error":"not found"})"},
        {"PUT", request("PUT", "/api/state"), 501, R"({"error":"метод не поддерживается"})"},
        {"DELETE", request("DELETE", "/api/state"), 501, R"({"error":"метод не поддерживается"})"},
        {"PATCH", request("PATCH", "/api/connect"), 501, R"({"error":"метод не поддерживается"})"},
        // A body in chunks would be run before its end: refused, whatever it says.
        {"chunked connect",
         "POST /api/connect HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + code +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
             "14\r\n{\"browser_only\":true}\r\n0\r\n\r\n",
         411,
         R"({"error":"нужна длина тела (Content-Length): тело частями (chunked) не принимается"})"},
        {"chunked location, no code",
         "POST /api/location HTTP/1.1\r\nHost: " + host() +
             "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         401, need_code},
        {"100 KB request line", request("GET", "/api/" + std::string(100 << 10, 'a')), 414, ""},
        {"1 MB of headers",
         request("GET", "/api/state", "X-Pad: " + std::string(1 << 20, 'b') + "\r\n"), 431, ""},
    };
    const long long notes_before = test::core(*app).last_note().second;
    for (const Case& c : cases) {
        Answer a = send_raw(port, c.bytes);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body) << c.name;
        }
        // Nothing ran: no job, no notification.
        EXPECT_FALSE(test::core(*app).job_running()) << c.name;
        EXPECT_EQ(test::core(*app).last_note().second, notes_before) << c.name;
        EXPECT_EQ(get_state().status, 200) << "after " << c.name;
    }

    // A client sending one byte a second holds only its own connection.
    int slow = connect_to(port);
    ASSERT_GE(slow, 0);
    Answer during;
    const std::string slow_bytes = "GET /api/state HTTP/1.1\r\n";
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(::send(slow, &slow_bytes[i], 1, MSG_NOSIGNAL), 1);
        during = get_state();
        EXPECT_EQ(during.status, 200);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ::close(slow);
    EXPECT_EQ(test::core(*app).last_note().second, notes_before);
}

TEST(ReplyProof, TheHmacOfTheDocumentedMessage) {
    // Known answers, computed apart from this code base (Python's hmac module); the extension
    // computes the same with WebCrypto.
    const std::string code = "fuzzcodefuzzcodefuzzcodefuzzcode";
    EXPECT_EQ(detail::proof(code, 12081, "AAAAAAAAAAAAAAAAAAAAAAAA", "GET", "/api/hello", 200,
                            HELLO_BODY),
              "e7a5d397573f5c0bca57828e36f1c0694a63f628890c69ae52b92575c5080b6b");
    EXPECT_EQ(detail::proof(code, 12081, "nonce-nonce_nonce", "POST", "/api/connect", 202,
                            R"({"note":"Подключено"})"),
              "e2e7a271fdf1b8046db128784531be8009607443824c6a679d34e8badc81de57");
    for (const char* nonce :
         {"", "short", "sixteen-chars-ok", "with space in it..", "a+b/c=d+e/f=g+h/"})
        EXPECT_EQ(detail::usable_nonce(nonce), std::string(nonce) == "sixteen-chars-ok") << nonce;
    EXPECT_TRUE(detail::usable_nonce(std::string(MAX_NONCE_CHARS, 'n')));
    EXPECT_FALSE(detail::usable_nonce(std::string(MAX_NONCE_CHARS + 1, 'n')));
}

TEST_F(LocalApiTest, EveryReplyToANonceProvesTheCodeAndHelloAsksForNone) {
    const std::string nonce = "n0nce-of-the-extension_1";
    const std::string nonce_line = std::string(NONCE_HEADER) + ": " + nonce + "\r\n";
    auto expected = [&](const std::string& method, const std::string& target, const Answer& a) {
        return detail::proof(code, port, nonce, method, target, a.status, a.body);
    };
    // Hello: no code needed, nothing but the proof in it.
    Answer hello = send_raw(port, request("GET", HELLO_PATH, nonce_line, "", false));
    ASSERT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, HELLO_BODY);
    EXPECT_EQ(hello.headers[PROOF_HEADER], expected("GET", HELLO_PATH, hello));
    // Bound to the nonce: another gets another proof.
    Answer other =
        send_raw(port, request("GET", HELLO_PATH,
                               std::string(NONCE_HEADER) + ": another-nonce-0123\r\n", "", false));
    EXPECT_NE(other.headers[PROOF_HEADER], hello.headers[PROOF_HEADER]);
    // No nonce or an unusable one: no proof. A web page gets no hello at all.
    EXPECT_EQ(send_raw(port, request("GET", HELLO_PATH, "", "", false)).headers.count(PROOF_HEADER),
              0u);
    EXPECT_EQ(send_raw(port, request("GET", HELLO_PATH, std::string(NONCE_HEADER) + ": short\r\n",
                                     "", false))
                  .headers.count(PROOF_HEADER),
              0u);
    Answer page = send_raw(
        port,
        request("GET", HELLO_PATH, nonce_line + "Origin: https://example.org\r\n", "", false));
    EXPECT_EQ(page.status, 403);
    // The state and an action: the proof covers the very bytes of the body (and so the port
    // the extension points the browser at). An extension sees the proof header.
    const std::string origin = "Origin: chrome-extension://abcdefghijklmnop\r\n";
    Answer state = send_raw(port, request("GET", "/api/state", nonce_line + origin));
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.headers[PROOF_HEADER], expected("GET", "/api/state", state));
    EXPECT_EQ(state.headers["Access-Control-Expose-Headers"], PROOF_HEADER);
    Answer action = send_raw(port, request("POST", "/api/disconnect", nonce_line, "{}"));
    ASSERT_EQ(action.status, 202);
    EXPECT_EQ(action.headers[PROOF_HEADER], expected("POST", "/api/disconnect", action));
    // After a reset the server proves the new code, so a client holding the old one sees the
    // proof fail before it sends anything.
    const std::string old_code = code;
    code = reset_token();
    Answer after = send_raw(port, request("GET", HELLO_PATH, nonce_line, "", false));
    EXPECT_EQ(after.headers[PROOF_HEADER], expected("GET", HELLO_PATH, after));
    EXPECT_NE(after.headers[PROOF_HEADER],
              detail::proof(old_code, port, nonce, "GET", HELLO_PATH, 200, after.body));
}

// A client that never finishes its request head: one byte of it at a time.
struct SlowClient {
    int fd = -1;
    std::size_t sent = 0;
};

TEST_F(LocalApiTest, SlowClientsHoldNeitherTheServerNorThePlacesOfOthers) {
    // More trickling clients than there are places for waiting heads, each opened again as soon
    // as the server drops it.
    constexpr std::size_t SLOW = HEAD_PENDING_LIMIT + 14;
    const std::string endless = "GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
    std::vector<SlowClient> clients(SLOW);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> placed{0}, dropped{0};
    Thread trickler = start_thread("slow-clients", [&] {
        while (!done) {
            std::size_t in_place = 0;
            for (SlowClient& c : clients) {
                if (c.fd < 0) {
                    c.fd = connect_to(port);
                    c.sent = 0;
                    if (c.fd < 0) continue;
                }
                const char byte = c.sent < endless.size() ? endless[c.sent] : 'a';
                char probe;
                const bool closed = ::recv(c.fd, &probe, 1, MSG_DONTWAIT) == 0 ||
                                    ::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
                if (closed) {
                    ::close(c.fd);
                    c.fd = -1;
                    ++dropped;
                    continue;
                }
                if (++c.sent >= 3) ++in_place;
            }
            placed = in_place;
            // The pace of a slow client: a byte per client every 200 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (SlowClient& c : clients)
            if (c.fd >= 0) ::close(c.fd);
    });
    // (As many as the server used to take in all.)
    ASSERT_TRUE(test::wait_until([&] { return placed >= 60; }, 60));
    // Requests sent whole are answered all the while.
    for (int i = 0; i < 10; ++i) {
        Answer a = get_state();
        EXPECT_EQ(a.status, 200) << "request " << i;
    }
    EXPECT_EQ(send_raw(port, request("POST", "/api/disconnect", "", "{}")).status, 202);
    done = true;
    trickler.join();

    // One client alone, sending a byte well within the idle time-out each time, is dropped all
    // the same: the head has a deadline of its own.
    SlowClient alone{connect_to(port)};
    ASSERT_GE(alone.fd, 0);
    const bool dropped_alone = test::wait_until(
        [&] {
            const char byte = alone.sent < endless.size() ? endless[alone.sent] : 'a';
            char probe;
            if (::recv(alone.fd, &probe, 1, MSG_DONTWAIT) == 0 ||
                ::send(alone.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
                return true;
            ++alone.sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return false;
        },
        60);
    ::close(alone.fd);
    EXPECT_TRUE(dropped_alone) << alone.sent << " bytes sent and still open";
}

TEST_F(LocalApiTest, BodiesUpTo4096BytesAreReadAndRoutesReachTheController) {
    // 4096 bytes exactly: an object padded with spaces.
    std::string body = "{}";
    body.insert(1, std::string(4096 - body.size(), ' '));
    Answer a = send_raw(port, request("POST", "/api/disconnect", "", body));
    EXPECT_EQ(a.status, 202) << a.body;
    // The note comes before the job's end reaches the controller: the next job waits for both.
    EXPECT_TRUE(test::wait_until(
        [&] {
            return test::core(*app).last_note().first == "Подключения не было" &&
                   !test::core(*app).job_running();
        },
        20));

    // While a job runs, a connect is refused by the controller and the reply says so.
    Event release;
    test::core(*app).run_bg("занят", [&](std::stop_token) { release.wait(); });
    ASSERT_TRUE(test::wait_until([&] { return test::core(*app).busy() == "занят"; }, 10));
    Answer refused = send_raw(port, request("POST", "/api/connect", "", ""));
    EXPECT_EQ(refused.status, 202);
    EXPECT_EQ(Json::parse(refused.body)["note"], "Уже выполняется: занят");
    Answer waiting = send_raw(port, request("POST", "/api/location", "", R"({"code": "de"})"));
    EXPECT_EQ(waiting.status, 202);
    Json state = Json::parse(waiting.body);
    EXPECT_EQ(state["note"], "Подожди, сейчас идёт: занят");
    EXPECT_EQ(state["busy"], "занят");
    release.set();
    ASSERT_TRUE(test::wait_until([&] { return !test::core(*app).job_running(); }, 10));
    EXPECT_EQ(app->settings().location, "");
}

TEST_F(LocalApiTest, ConnectionsMadeThroughTheApi) {
    // The simulated nodes as the cache holds them after a scan.
    test::install_engine();
    std::vector<Result> results;
    for (const Node& node : net.records()) results.push_back(test::working_result(node, 120));
    state::save_results(results);
    auto connected = [&](bool browser_only) {
        return test::wait_until(
            [&] {
                Json s = Json::parse(get_state().body);
                return !test::core(*app).job_running() && s["connected"] == true &&
                       s["browser_only"] == browser_only;
            },
            60);
    };

    EXPECT_EQ(
        send_raw(port, request("POST", "/api/connect", "", R"({"browser_only": true})")).status,
        202);
    ASSERT_TRUE(connected(true)) << test::core(*app).last_note().first;
    // A location without the field keeps the kind; a connect without it is for the system.
    EXPECT_EQ(send_raw(port, request("POST", "/api/location", "", "")).status, 202);
    ASSERT_TRUE(test::wait_until(
        [&] { return test::core(*app).last_note().first.starts_with("Подключено"); }, 60));
    ASSERT_TRUE(connected(true));
    EXPECT_EQ(send_raw(port, request("POST", "/api/connect", "", "")).status, 202);
    ASSERT_TRUE(connected(false)) << test::core(*app).last_note().first;
    EXPECT_EQ(state::load_session()["system_proxy"], true);

    EXPECT_EQ(send_raw(port, request("POST", "/api/disconnect", "", "")).status, 202);
    EXPECT_TRUE(
        test::wait_until([&] { return test::core(*app).last_note().first == "Отключено"; }, 30));
    EXPECT_FALSE(fs::exists(paths::session_file()));
}

// Counts the openings of one file of a folder (inotify), so a test can tell how often the
// code under test read it. Closings are watched too: inotify merges an event into an identical
// one still unread, and an open-close-open sequence has none such.
class OpenCounter {
  public:
    OpenCounter(const fs::path& folder, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        // If the folder cannot be watched, the descriptor is closed and set to -1, which watching
        // reports. A test has to ask, because a counter without a watch would find no openings at
        // all.
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would own the same descriptor, and both would close it.
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    bool watching() const { return fd_ >= 0; }

    // The openings since the last call.
    int take() {
        int count = 0;
        // The bytes are read as inotify_event structures, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[4096];
        // The descriptor is non-blocking: once the queue is empty, read returns -1 and the loop
        // ends instead of waiting.
        for (long n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (long at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events for the folder itself have no name and a length of 0. Other files in the
                // folder are read off the queue but not counted.
                if ((event->mask & IN_OPEN) && event->len > 0 && name_ == event->name) ++count;
                // Events vary in size: a fixed header, then len bytes of name with its padding.
                // Stepping by the header alone would land inside the name.
                at += static_cast<long>(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

  private:
    int fd_;
    std::string name_;
};

TEST(PublicState, TheSessionRecordDecidesTheSessionItsKindAndThePort) {
    AppState published;
    published.busy = "сканирую";
    published.location = "NL";
    published.note = "заметка";
    published.note_id = 7;
    published.alive = 3;
    const int fallback = 41001, own = 41002;  // port numbers only: nothing listens on them
    auto record = [&](bool running, Json changes) {
        Json r{{"pid", 4242},
               {"port", own},
               {"mode", "proxy"},
               {"blocking", false},
               {"system_proxy", false}};
        if (changes.is_object()) r.update(changes);
        return connection::Status{connection::Session::from_json(r), running, std::nullopt};
    };
    struct Case {
        const char* name;
        connection::Status status;
        const char* session;
        bool browser_only;
        int port;
    };
    // A damaged record reads as the connector reads it: a field of the wrong kind takes its
    // default (the proxy mode, the default port), the same record the controller acts on.
    const Case cases[] = {
        {"no session", connection::Status{}, "none", false, fallback},
        {"browser-only, running", record(true, {}), "running", true, own},
        {"browser-only, blocked", record(true, {{"blocking", true}}), "blocked", true, own},
        {"browser-only, engine gone", record(false, {}), "recovering", true, own},
        {"browser-only, blocking engine gone", record(false, {{"blocking", true}}), "recovering",
         true, own},
        {"whole computer, running", record(true, {{"system_proxy", true}}), "running", false, own},
        {"whole computer, engine gone", record(false, {{"system_proxy", true}}), "recovering",
         false, own},
        {"TUN", record(true, {{"mode", "tun"}}), "running", false, own},
        {"damaged: port 0", record(true, {{"port", 0}}), "running", true, fallback},
        {"damaged: port out of range", record(true, {{"port", 70000}}), "running", true, fallback},
        {"damaged: port as text", record(true, {{"port", "12080"}}), "running", true,
         connection::DEFAULT_PORT},
        {"damaged: mode a number", record(false, {{"mode", 1}}), "recovering", true, own},
        {"damaged: flags as text", record(true, {{"blocking", "yes"}, {"system_proxy", "yes"}}),
         "running", true, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        published.status = c.status;
        const Json state = detail::public_state(published, fallback);
        EXPECT_EQ(state["session"], c.session);
        EXPECT_EQ(state["browser_only"], c.browser_only);
        EXPECT_EQ(state["proxy"], (Json{{"host", "127.0.0.1"}, {"port", c.port}}));
        // The snapshot's keys as the page has them, in their order, then the session's three.
        const Json snapshot = published.to_json();
        std::vector<std::string> keys;
        for (const auto& [key, value] : state.items()) {
            keys.push_back(key);
            if (snapshot.contains(key)) EXPECT_EQ(value, snapshot[key]) << key;
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"busy", "connected", "blocked", "mode",
                                                  "location", "current", "endpoint", "alive",
                                                  "locations", "second_hop_active", "note",
                                                  "note_id", "browser_only", "proxy", "session"}));
    }
}

// Holds the controller inside its state listener at each published change, so that nothing
// of the controller runs while a test looks: a request answered then came from the published
// state alone. Registered while no change is pending; once it goes, the listener (which the
// controller keeps) lets every change pass.
class ControllerHold {
  public:
    explicit ControllerHold(VpnApp& app) : shared_(std::make_shared<Shared>()) {
        app.on_state([shared = shared_](const std::shared_ptr<const AppState>& state) {
            std::unique_lock lock(shared->mutex);
            if (!shared->armed) return;
            shared->held = state;
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return !shared->armed || !shared->held; });
        });
    }
    ~ControllerHold() {
        std::lock_guard lock(shared_->mutex);
        shared_->armed = false;
        shared_->held.reset();
        shared_->changed.notify_all();
    }
    ControllerHold(const ControllerHold&) = delete;
    ControllerHold& operator=(const ControllerHold&) = delete;

    // The next published change while the controller stands still in it; null after `seconds`.
    std::shared_ptr<const AppState> next(double seconds) {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [&] { return shared_->held != nullptr; });
        return shared_->held;
    }
    // Lets the controller go on.
    void release() {
        std::lock_guard lock(shared_->mutex);
        shared_->held.reset();
        shared_->changed.notify_all();
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = true;
        std::shared_ptr<const AppState> held;
    };
    std::shared_ptr<Shared> shared_;
};

TEST_F(LocalApiTest, TheStateIsThePublishedOneAndAnnouncesTheSessionsOwnPort) {
    test::install_engine();
    const int session_port = engine::free_ports(1)[0];
    ASSERT_NE(session_port, app->proxy_port());
    paths::ensure_dirs();
    // The installed engine is in the state before the hold is registered: from here on only
    // the test's own steps change what is published.
    test::core(*app).refresh();
    ControllerHold hold(*app);
    OpenCounter reads(paths::run_dir(), paths::session_file().filename().string());
    ASSERT_TRUE(reads.watching());
    // A request answers from the state the controller published: it never reads the session
    // record itself (asked while the controller stands still, nothing opens the record), and
    // one state is one reading of it (snapshot and session together). A change made outside
    // the controller shows within its periodic look.
    auto expect = [&](const char* session, bool connected, bool blocked, bool browser_only,
                      int port) {
        Json s;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * REFRESH_S + 5);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < until) {
            if (!hold.next(3 * REFRESH_S + 5)) break;
            reads.take();
            Answer a = get_state();
            EXPECT_EQ(reads.take(), 0) << "a request read the session record itself";
            hold.release();
            s = Json::parse(a.body);
            seen = s["session"] == session;
        }
        ASSERT_TRUE(seen) << s.dump();
        EXPECT_EQ(s["connected"], connected);
        EXPECT_EQ(s["blocked"], blocked);
        EXPECT_EQ(s["browser_only"], browser_only);
        EXPECT_EQ(s["proxy"], (Json{{"host", "127.0.0.1"}, {"port", port}}));
    };
    // A browser-only session on a port of its own (as `larkway connect --port` makes one).
    connection::Connector connector;
    const connection::ConnectOptions options{.port = session_port, .set_system_proxy = false};
    connector.start(net.records(), options);
    {
        SCOPED_TRACE("running");
        expect("running", true, false, true, session_port);
    }
    connector.start_blocking(options);
    {
        SCOPED_TRACE("blocked");
        expect("blocked", true, true, true, session_port);
    }
    // The engine dies; the record stays until the session is recovered or ended.
    ASSERT_TRUE(engine::process_guard::terminate(state::load_session()["pid"].get<int>()));
    {
        SCOPED_TRACE("recovering");
        expect("recovering", false, false, true, session_port);
    }
    connector.stop();
    {
        SCOPED_TRACE("none");
        expect("none", false, false, false, app->proxy_port());
    }
}

TEST_F(LocalApiTest, TheConnectionCodeFile) {
    // The code has 32 characters, all from the URL-safe Base64 alphabet, so it can go into a
    // header without escaping.
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(
        code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(paths::extension_token_file().c_str(), &info), 0);
    // The mask leaves out the file type bits. Only the owner may read or write the file, as the
    // code in it opens the API.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_EQ(files::read(paths::extension_token_file()), code);  // no line end
    EXPECT_EQ(load_or_create_token(), code);
    // White space around the code, such as an editor may add, is ignored when reading. The stored
    // code stays valid and is not replaced by a new one.
    files::write_atomic(paths::extension_token_file(), " " + code + "\r\n");
    EXPECT_EQ(load_or_create_token(), code);

    // A reset locks the old code out at once.
    const std::string fresh = reset_token();
    EXPECT_NE(fresh, code);
    // The running server has to notice the new code without a restart.
    EXPECT_EQ(get_state().status, 401);
    code = fresh;
    EXPECT_EQ(get_state().status, 200);

    // A missing file: the next request makes a new code and is itself refused.
    fs::remove(paths::extension_token_file());
    // The request still sends the code that was valid until now, but that does not bring it back:
    // the new file holds a different one.
    EXPECT_EQ(get_state().status, 401);
    const std::string made = files::read(paths::extension_token_file()).value_or("");
    EXPECT_EQ(made.size(), 32u);
    EXPECT_NE(made, fresh);

    // Requests that all find the file missing agree on one new code.
    fs::remove(paths::extension_token_file());
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<std::string> seen(8);
    {
        // The inner scope ends the Thread objects before the results are compared.
        std::vector<Thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.push_back(start_thread("token", [&, i] { seen[i] = load_or_create_token(); }));
    }
    // A set keeps each value once, so a size of 1 means all eight threads got the same code. The
    // file must hold that very one, or the next request would be refused.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(files::read(paths::extension_token_file()), seen[0]);

    // The code never reaches the log, not even from a query string.
    code = seen[0];
    logs::reset_for_tests();
    // Logging starts afresh here, so that the two requests below are recorded in the file.
    logs::setup(logs::Level::Debug);
    EXPECT_EQ(send_raw(port, request("GET", "/api/state?code=" + code)).status, 404);
    EXPECT_EQ(get_state().status, 200);
    // The text is copied before the log is reset, and the checks work on the copy.
    const std::string log = files::read(paths::log_file()).value_or("");
    logs::reset_for_tests();
    // The query string makes the route unknown, hence 404. The request line is logged all the
    // same, with the value of code masked.
    EXPECT_NE(log.find("api: GET /api/state?code=*** HTTP/1.1 404"), std::string::npos) << log;
    EXPECT_NE(log.find("api: GET /api/state HTTP/1.1 200"), std::string::npos) << log;
    // Searches the whole log, so the code sent in the Authorization header of both requests is
    // covered too.
    EXPECT_EQ(log.find(code), std::string::npos);
}

TEST_F(LocalApiTest, APortHeldByAnotherProgramMeansNoApi) {
    LocalApi second(*app, port);
    // The fixture's server already holds this port. start reports that by returning false, and the
    // log names the port.
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.serving());
    EXPECT_NE(files::read(paths::log_file())
                  .value_or("")
                  .find("API для расширения не запущен: порт " + std::to_string(port) + " занят"),
              std::string::npos);
    // The first server still answers.
    EXPECT_EQ(get_state().status, 200);
}

// Counts the entries of a folder. For /proc/self/fd this includes the descriptor that the listing
// itself opens, but it is there in every count, so comparisons still hold.
std::size_t entries_in(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST_F(LocalApiTest, ALoadRunLeavesNoErrorAndNoGrowth) {
    const fs::path wrk = "/usr/bin/wrk";  // scripts/install-deps installs it
    ASSERT_TRUE(fs::exists(wrk));
    // Two wrk threads stop after 5,000 answers each (in-flight ones may add a few).
    const fs::path script = home.path() / "count.lua";
    std::ofstream(script) << "local answers = 0\n"
                             "function response(status, headers, body)\n"
                             "  answers = answers + 1\n"
                             "  if answers >= 5000 then wrk.thread:stop() end\n"
                             "end\n";
    get_state();
    const std::size_t fds = entries_in("/proc/self/fd"), threads = entries_in("/proc/self/task");
    auto run =
        test::run_process({wrk.string(), "-t2", "-c8", "-d20s", "-s", script.string(), "-H",
                           "Authorization: Bearer " + code, "http://" + host() + "/api/state"},
                          {}, 180.0);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // wrk runs for its whole duration; on a quiet machine the script has stopped its threads
    // by then. Under load (or the sanitizers) fewer answers come in the time: a few thousand
    // still show a descriptor or thread kept per connection or request, and how fast they
    // come is the benchmarks' business, not this test's.
    const std::size_t count_at = run.out.find(" requests in ");
    ASSERT_NE(count_at, std::string::npos) << run.out;
    const std::size_t line_at = run.out.rfind('\n', count_at) + 1;
    EXPECT_GE(std::stol(run.out.substr(line_at, count_at - line_at)), 2000) << run.out;
    EXPECT_EQ(run.out.find("Non-2xx"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Socket errors"), std::string::npos) << run.out;
    // Every connection's thread and descriptor are gone again.
    EXPECT_TRUE(test::wait_until([&] { return entries_in("/proc/self/fd") <= fds; }, 15))
        << entries_in("/proc/self/fd") << " > " << fds;
    EXPECT_TRUE(test::wait_until([&] { return entries_in("/proc/self/task") <= threads; }, 15))
        << entries_in("/proc/self/task") << " > " << threads;
    EXPECT_EQ(get_state().status, 200);
}

}  // namespace
}  // namespace larkway::app::local_api
