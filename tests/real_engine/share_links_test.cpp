// Every outbound of the share-link table (tests/support/lib/share_link_cases.h) goes through
// the real engine's own configuration check, which builds each outbound as a connection would:
// keys, fingerprints, port ranges, plugins and transports are judged by the engine itself, not
// by what the parser's tests expect. The stand-in cannot judge these.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.h"
#include "core/json_text.h"
#include "engine/process.h"
#include "https_env.h"
#include "https_server.h"
#include "share_link_cases.h"
#include "sim_process.h"
#include "socks_wire.h"
#include "sources/parsers.h"
#include "temp_home.h"
#include "test_ca.h"
#include "wait_until.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

struct Checked {
    bool accepted = false;
    std::string output;
};

// The engine's check of a document holding this one outbound.
Checked engine_check(const fs::path& dir, const Json& outbound) {
    Json doc = Json::object();
    doc["log"] = Json{{"disabled", true}};
    Json tagged = outbound;
    tagged["tag"] = "node";
    doc["outbounds"] = Json::array({tagged});
    const fs::path file = dir / "check.json";
    std::ofstream(file, std::ios::binary) << json_text::indented(doc, 2);
    auto result =
        engine::run({LARKWAY_REAL_ENGINE_PATH, "check", "-c", file.string()},
                    engine::StartOptions{engine::Output::Capture, engine::Output::Capture}, 60.0);
    return {result.exit_code == 0 && !result.timed_out, result.out + result.err};
}

class EngineCheck : public testing::Test {
  protected:
    void SetUp() override { dir_ = test::make_temp_dir("larkway-links-"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(EngineCheck, AcceptsEveryOutboundOfTheShareLinkTable) {
    for (const auto& c : test::share_link_cases()) {
        auto node = sources::parse_uri(c.link);
        ASSERT_TRUE(node.has_value()) << c.what;
        Checked checked = engine_check(dir_, node->outbound);
        EXPECT_TRUE(checked.accepted) << c.what << "\n"
                                      << node->outbound.dump() << "\n"
                                      << checked.output;
    }
}

// What the parser used to write, refused by the same check: the check above can fail.
TEST_F(EngineCheck, RefusesWhatLinksUsedToBeTakenAs) {
    const Json refused[] = {
        Json::parse(R"({"type":"vless","server":"v.example","server_port":443,
            "uuid":"bf000d23-0752-40b4-affe-68f7707a9661","tls":{"enabled":true,
            "utls":{"enabled":true,"fingerprint":"Chrome"}}})"),
        Json::parse(R"({"type":"hysteria2","server":"h.example","server_port":443,
            "server_ports":["20000-30000"],"password":"p","tls":{"enabled":true}})"),
        Json::parse(R"({"type":"shadowsocks","server":"s.example","server_port":1,
            "method":"2022-blake3-aes-128-gcm","password":"oRBX7n+Pq2ZcS+d0Q3rWw=="})"),
        Json::parse(R"({"type":"vless","server":"v.example","server_port":443,
            "uuid":"bf000d23-0752-40b4-affe-68f7707a9661","transport":{"type":"quic"}})"),
    };
    for (const Json& outbound : refused) {
        Checked checked = engine_check(dir_, outbound);
        EXPECT_FALSE(checked.accepted) << outbound.dump();
        EXPECT_NE(checked.output.find("outbound[0]"), std::string::npos) << checked.output;
    }
}

// ---- links of the new shapes, connected through the real engine ----

// Three UDP ports in a row on 127.0.0.1, free when looked at: a port range for hopping.
uint16_t free_udp_run() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        test::Fd first = test::bind_udp("127.0.0.1", 0);
        const uint16_t base = test::local_port(first.get());
        if (base > 65533) continue;
        try {
            test::Fd second = test::bind_udp("127.0.0.1", static_cast<uint16_t>(base + 1));
            test::Fd third = test::bind_udp("127.0.0.1", static_cast<uint16_t>(base + 2));
            return base;
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error("no three free UDP ports in a row");
}

// A TCP port on 127.0.0.1 that was free when looked at.
uint16_t free_tcp_port() {
    test::Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("cannot bind a TCP port");
    return test::local_port(probe.get());
}

// The HTTP status of a GET through the engine's local HTTP proxy; empty when nothing answered
// within five seconds.
std::string status_through(uint16_t proxy_port, const std::string& url) {
    test::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    if (!sock) return {};
    timeval limit{5, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(proxy_port);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    const std::string request =
        "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return {};
    std::string head;
    char buf[512];
    while (head.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 200 OK"
    return head.size() >= 12 && head.rfind("HTTP/", 0) == 0 ? head.substr(9, 3) : std::string();
}

// A server engine speaking hysteria2 on three ports in a row and vmess over the HTTP
// transport (host, path and method checked), and a client engine per link with the parsed
// outbound behind a local proxy: each link must carry a request to a site on loopback.
TEST(RealShareLinks, PortHoppingAndHttpHeaderLinksConnect) {
    test::TempHome home;
    test::set_endpoints(Json{{"test_addresses", Json::array({"127.0.0.0/8"})}});
    const fs::path dir = home.path();
    test::TestCa ca;
    test::ServerCert cert = ca.issue({"hy.example", "127.0.0.1"});
    files::write_atomic(dir / "server.crt", cert.cert_pem, 0644);
    files::write_atomic(dir / "server.key", cert.key_pem, 0600);

    test::HttpServer site;
    site.route("/ok", test::HttpReply::text("ok"));

    const uint16_t hop = free_udp_run();
    const uint16_t vmess_port = free_tcp_port();
    Json inbounds = Json::array();
    for (int i = 0; i < 3; ++i) {
        inbounds.push_back({{"type", "hysteria2"},
                            {"tag", "hy-" + std::to_string(i)},
                            {"listen", "127.0.0.1"},
                            {"listen_port", hop + i},
                            {"users", Json::array({{{"password", "pw"}}})},
                            {"tls",
                             {{"enabled", true},
                              {"alpn", Json::array({"h3"})},
                              {"certificate_path", (dir / "server.crt").string()},
                              {"key_path", (dir / "server.key").string()}}}});
    }
    inbounds.push_back({{"type", "vmess"},
                        {"tag", "vmess-http"},
                        {"listen", "127.0.0.1"},
                        {"listen_port", vmess_port},
                        {"users", Json::array({{{"uuid", test::UUID}}})},
                        {"transport",
                         {{"type", "http"},
                          {"host", Json::array({"cover.example"})},
                          {"path", "/p"},
                          {"method", "GET"}}}});
    Json server_doc = {{"log", {{"level", "warn"}}},
                       {"inbounds", inbounds},
                       {"outbounds", Json::array({{{"type", "direct"}, {"tag", "out"}}})}};
    files::write_atomic(dir / "server.json", json_text::indented(server_doc, 2), 0600);
    test::ChildProcess server(
        {LARKWAY_REAL_ENGINE_PATH, "run", "-c", (dir / "server.json").string()});
    ASSERT_TRUE(test::wait_port_open(vmess_port, 30.0)) << server.error_text();

    const std::string hop_text =
        std::to_string(hop) + "," + std::to_string(hop + 1) + "-" + std::to_string(hop + 2);
    const std::pair<const char*, std::string> links[] = {
        {"hysteria2 hopping over three ports",
         "hy2://pw@127.0.0.1:" + hop_text + "?insecure=1&sni=hy.example#hop"},
        {"hysteria2 with the range in mport",
         "hy2://pw@127.0.0.1:" + std::to_string(hop) + "?insecure=1&sni=hy.example&mport=" +
             std::to_string(hop + 1) + "-" + std::to_string(hop + 2)},
        {"vmess tcp with an HTTP header",
         test::vmess_link_of(R"({"add":"127.0.0.1","port":)" + std::to_string(vmess_port) +
                             R"(,"id":")" + test::UUID +
                             R"(","net":"tcp","type":"http","host":"cover.example","path":"/p"})")},
    };
    for (const auto& [what, link] : links) {
        SCOPED_TRACE(what);
        auto node = sources::parse_uri(link);
        ASSERT_TRUE(node.has_value()) << link;
        const uint16_t proxy = free_tcp_port();
        Json tagged = node->outbound;
        tagged["tag"] = "node";
        Json client_doc = {
            {"log", {{"level", "warn"}}},
            {"inbounds",
             Json::array({{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", proxy}}})},
            {"outbounds", Json::array({tagged})}};
        files::write_atomic(dir / "client.json", json_text::indented(client_doc, 2), 0600);
        test::ChildProcess client(
            {LARKWAY_REAL_ENGINE_PATH, "run", "-c", (dir / "client.json").string()});
        ASSERT_TRUE(test::wait_port_open(proxy, 30.0)) << client.error_text();
        std::string status;
        EXPECT_TRUE(test::wait_until(
            [&] { return (status = status_through(proxy, site.url("/ok"))) == "200"; }, 60.0))
            << "last status " << status << "\nclient: " << client.error_text()
            << "\nserver: " << server.error_text();
    }
    test::set_endpoints(Json{{"test_addresses", Json::array()}});
}

}  // namespace
}  // namespace larkway
