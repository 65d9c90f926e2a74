// The engine stand-in as the application sees it: its command lines, its configuration check,
// and batch documents served through simulated nodes on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "sim_echo.h"
#include "sim_process.h"
#include "socks_node.h"
#include "socks_wire.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string STANDIN = LARKWAY_STANDIN_PATH;

// ---- documents ----

Json node_outbound(const SimNode& node, const std::string& type) {
    // The node supplies the common part of the outbound and the branches add the credentials each
    // protocol needs. The result passes the engine's check, so a test can spoil one field and know
    // that this field caused the refusal.
    Json ob = Json::parse(node.outbound_json(type));
    if (type == "shadowsocks") {
        ob["method"] = "aes-256-gcm";
        ob["password"] = "secret";
    } else if (type == "trojan") {
        ob["password"] = "secret";
    } else if (type == "hysteria2") {
        ob["password"] = "secret";
        // Hysteria2 runs over QUIC and cannot do without TLS, so this type alone gets a TLS block
        // here.
        ob["tls"] = {{"enabled", true}, {"server_name", "example.com"}};
    } else {
        // Every other type lands here; the tests use it for vless and vmess, which identify the
        // user by UUID.
        ob["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b30811";
    }
    return ob;
}

// The batch-test document: port i is served through node i.
Json batch_doc(const std::vector<Json>& outbounds, const std::vector<uint16_t>& ports) {
    Json doc;
    doc["log"] = {{"disabled", true}};
    doc["inbounds"] = Json::array();
    for (size_t i = 0; i < ports.size(); ++i)
        doc["inbounds"].push_back({{"type", "mixed"},
                                   {"tag", "in" + std::to_string(i)},
                                   {"listen", "127.0.0.1"},
                                   {"listen_port", ports[i]}});
    doc["outbounds"] = Json::array();
    for (size_t i = 0; i < outbounds.size(); ++i) {
        // The outbound is copied because its tag is overwritten: whatever the caller had there,
        // position i becomes "n" + i, the name the rules refer to.
        Json ob = outbounds[i];
        ob["tag"] = "n" + std::to_string(i);
        doc["outbounds"].push_back(ob);
    }
    doc["outbounds"].push_back({{"type", "direct"}, {"tag", "direct"}});
    doc["route"]["rules"] = Json::array();
    // Rules wrap round when there are more ports than nodes: with 3 ports and 1 node, in0, in1 and
    // in2 all go to n0. The list of outbounds must not be empty when there are ports, since its
    // size is the divisor.
    for (size_t i = 0; i < ports.size(); ++i)
        doc["route"]["rules"].push_back({{"inbound", {"in" + std::to_string(i)}},
                                         {"outbound", "n" + std::to_string(i % outbounds.size())}});
    return doc;
}

// The connection document: one port, a pool of nodes, the pool as the final outbound.
Json pool_doc(const std::vector<Json>& outbounds, uint16_t port) {
    Json doc;
    doc["log"] = {{"disabled", true}};
    doc["inbounds"] = Json::array(
        {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}});
    // The group refers to its members by tag, so this numbering must match the loop that adds the
    // nodes below. The order counts as well: the group starts on n0.
    Json tags = Json::array();
    for (size_t i = 0; i < outbounds.size(); ++i) tags.push_back("n" + std::to_string(i));
    // The group stays at index 0, and a test that changes its probe URL or interval reaches it
    // there; node i therefore sits at index i + 1. The default URL points at a port where no
    // answer is expected, which keeps probes out of the request counts of the test sites.
    doc["outbounds"] = Json::array({{{"type", "urltest"},
                                     {"tag", "auto"},
                                     {"outbounds", tags},
                                     {"url", "http://127.0.0.1:9/generate_204"},
                                     {"interval", "3m"},
                                     {"tolerance", 50}}});
    for (size_t i = 0; i < outbounds.size(); ++i) {
        Json ob = outbounds[i];
        ob["tag"] = "n" + std::to_string(i);
        doc["outbounds"].push_back(ob);
    }
    doc["outbounds"].push_back({{"type", "direct"}, {"tag", "direct"}});
    // There are no rules, so all traffic falls to the group. Tests that need rules add them and
    // keep this as the fallback.
    doc["route"] = {{"final", "auto"}};
    return doc;
}

// ---- clients ----

// Sends `request` on a fresh connection to the proxy port and returns everything answered.
std::string proxy_exchange(uint16_t port, const std::string& request, double timeout_s = 15.0) {
    Fd fd = connect_tcp("127.0.0.1", port, timeout_s);
    // An empty string also stands for a port that could not be reached, so a test expecting ""
    // must know that the port was open, as start() checks.
    if (!fd) return "";
    write_all(fd.get(), request);
    std::string out;
    char buf[4096];
    // One deadline covers all reads, so an answer arriving in small pieces cannot stretch the wait
    // past timeout_s. Connecting has its own allowance before this clock starts.
    auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    // The answer ends when the proxy closes: every request here asks for one answer only.
    for (;;) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0 || !wait_readable(fd.get(), left)) break;
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string body_of(const std::string& response) {
    auto end = response.find("\r\n\r\n");
    // A response without a complete head gives an empty body, so a cut-off answer fails a
    // comparison with an address instead of matching by accident.
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// A plain HTTP request through the proxy; the whole response.
std::string proxy_get(uint16_t port, const std::string& url) {
    auto host = url.substr(7, url.find('/', 7) - 7);
    // The request line carries the whole URL, the form HTTP uses towards a proxy; a bare path
    // would not tell it where to connect.
    return proxy_exchange(port, "GET " + url + " HTTP/1.1\r\nHost: " + host +
                                    "\r\nProxy-Connection: keep-alive\r\n\r\n");
}

// A CONNECT tunnel through the proxy, then a request inside it; the whole exchange.
std::string proxy_connect(uint16_t port, const HostPort& dst) {
    // Both requests go out in one write, without waiting for the 200. The proxy must therefore
    // forward any bytes it has read beyond the CONNECT head. The returned text holds two heads,
    // the proxy's and then the site's.
    return proxy_exchange(port, "CONNECT " + dst.text() + " HTTP/1.1\r\nHost: " + dst.text() +
                                    "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

// SOCKS5 CONNECT through the port and a request inside; {reply code, answer body}.
std::pair<int, std::string> socks_get(uint16_t port, const HostPort& dst) {
    Fd fd = connect_tcp("127.0.0.1", port, 5.0);
    if (!fd) return {socks5::PROTOCOL_ERROR, ""};
    int code = socks5::client_connect(fd.get(), dst, 5.0);
    // The refusal code is passed on unchanged, so a test can tell a refusing node from a rejecting
    // rule.
    if (code != socks5::REP_OK) return {code, ""};
    write_all(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string out;
    char buf[4096];
    // The 5 seconds apply to each read, not to the whole answer, unlike the shared deadline in
    // proxy_exchange.
    while (wait_readable(fd.get(), 5.0)) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return {code, body_of(out)};
}

// One datagram through a SOCKS5 UDP association at the port; the payload that came back
// ("" when nothing did), with the reply code of the association.
std::pair<int, std::string> socks_udp_echo(uint16_t port, uint16_t echo_port,
                                           const std::string& payload, double wait_s = 5.0) {
    // This connection must stay open until the function returns: a SOCKS5 UDP association ends
    // when the TCP connection that asked for it closes.
    Fd ctl = connect_tcp("127.0.0.1", port, 5.0);
    if (!ctl) return {socks5::PROTOCOL_ERROR, ""};
    sockaddr_in relay{};
    int code = socks5::client_udp_associate(ctl.get(), 5.0, "127.0.0.1", &relay);
    if (code != socks5::REP_OK) return {code, ""};
    EXPECT_EQ(address_text(relay), "127.0.0.1");
    // The socket is then connected to the relay, so the kernel delivers only datagrams from that
    // address and a plain send() needs no destination.
    Fd udp = bind_udp("127.0.0.1");
    ::connect(udp.get(), reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    auto packet =
        socks5::udp_pack(HostPort{"127.0.0.1", echo_port},
                         reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    ::send(udp.get(), packet.data(), packet.size(), 0);
    // REP_OK with an empty payload means that the association was granted but nothing came back,
    // which differs from a refused association.
    if (!wait_readable(udp.get(), wait_s)) return {code, ""};
    uint8_t buf[2048];
    ssize_t n = ::recv(udp.get(), buf, sizeof buf, 0);
    HostPort from;
    // udp_unpack sets this to where the payload begins. For an IPv4 source the SOCKS5 header takes
    // 10 bytes, so a reply of 27 bytes leaves the 17 of "stun-like payload".
    size_t off = 0;
    if (n <= 0 || !socks5::udp_unpack(buf, static_cast<size_t>(n), from, off)) return {code, ""};
    EXPECT_EQ(from.port, echo_port);
    return {code, std::string(reinterpret_cast<char*>(buf) + off, static_cast<size_t>(n) - off)};
}

// ---- fixture ----

class StandinTest : public ::testing::Test {
  protected:
    fs::path write_doc(const Json& doc, const std::string& name = "config.json") {
        fs::path p = home_.path() / name;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path reaches the engine. A second call with the same name replaces the
        // document.
        std::ofstream(p) << json_text::compact_ascii(doc);
        return p;
    }
    // Takes raw text because a Json value could not hold the malformed documents some tests need.
    fs::path write_text(const std::string& text, const std::string& name) {
        fs::path p = home_.path() / name;
        std::ofstream(p) << text;
        return p;
    }
    // Starts `run -c` on the document and waits for its last port.
    std::unique_ptr<ChildProcess> start(const Json& doc, uint16_t last_port,
                                        EnvOverrides env = {}) {
        auto child = std::make_unique<ChildProcess>(
            std::vector<std::string>{STANDIN, "run", "-c", write_doc(doc).string()}, env);
        // Waiting for the last port alone counts on the engine opening its inbounds in list order.
        // The wait also means that the document has been read, so a second start() may overwrite
        // config.json. On failure the engine's error output shows why it did not come up.
        EXPECT_TRUE(wait_port_open(last_port, 10.0)) << child->error_text();
        return child;
    }
    ProcessResult check(const Json& doc) {
        // A file name of its own keeps a check from overwriting the document of an engine started
        // by the same test.
        return run_process({STANDIN, "check", "-c", write_doc(doc, "check.json").string()});
    }

    // Engines are locals of the test bodies, so they are gone before this folder is removed with
    // their documents and logs.
    TempHome home_;
};

TEST_F(StandinTest, VersionLooksLikeTheEngines) {
    auto r = run_process({STANDIN, "version"});
    ASSERT_EQ(r.exit_code, 0);
    std::istringstream lines(r.out);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    // getline leaves a string empty when the output has ended, so the blank second line proves
    // something only together with the third, which must have text.
    std::getline(lines, third);
    EXPECT_EQ(first, "sing-box version 1.13.19");
    EXPECT_EQ(second, "");
    EXPECT_EQ(third.rfind("Environment: go", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Tags: "), std::string::npos);
}

TEST_F(StandinTest, WireguardKeypairIsTwoBase64Keys) {
    // Two runs are compared at the end: a single one could not tell a random key from a fixed one.
    auto a = run_process({STANDIN, "generate", "wg-keypair"});
    auto b = run_process({STANDIN, "generate", "wg-keypair"});
    ASSERT_EQ(a.exit_code, 0);
    std::istringstream lines(a.out);
    std::string priv, pub;
    std::getline(lines, priv);
    std::getline(lines, pub);
    ASSERT_EQ(priv.rfind("PrivateKey: ", 0), 0u) << a.out;
    ASSERT_EQ(pub.rfind("PublicKey: ", 0), 0u) << a.out;
    // 32 bytes in base64: 43 characters and one "=".
    EXPECT_EQ(priv.size(), std::string("PrivateKey: ").size() + 44);
    EXPECT_EQ(pub.size(), std::string("PublicKey: ").size() + 44);
    EXPECT_EQ(priv.back(), '=');
    // 12 and 11 are the lengths of "PrivateKey: " and "PublicKey: ", so only the keys themselves
    // are compared.
    EXPECT_NE(priv.substr(12), pub.substr(11));
    EXPECT_NE(a.out, b.out) << "keys must be random";
}

TEST_F(StandinTest, CheckAcceptsEveryDocumentShapeTheApplicationWrites) {
    SimNode node;
    std::vector<Json> nodes = {node_outbound(node, "vmess"), node_outbound(node, "shadowsocks"),
                               node_outbound(node, "hysteria2")};
    Json vless = node_outbound(node, "vless");
    // The fullest vless form: a flow, uTLS and REALITY together. REALITY is accepted here because
    // uTLS is enabled beside it; the refusal test below drops uTLS and expects an error.
    vless["flow"] = "xtls-rprx-vision";
    vless["tls"] = {{"enabled", true},
                    {"server_name", "example.com"},
                    {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                    {"reality", {{"enabled", true}, {"public_key", "k"}, {"short_id", ""}}}};
    nodes.push_back(vless);

    // Ports 1 to 4 are never opened, since a check only reads the document; no privilege or free
    // port is needed.
    Json batch = batch_doc(nodes, {1, 2, 3, 4});
    Json pool = pool_doc(nodes, 12080);
    pool["outbounds"].push_back({{"type", "block"}, {"tag", "block"}});
    pool["outbounds"].push_back({{"type", "dns"}, {"tag", "dns-out"}});
    pool["endpoints"] = Json::array({{{"type", "wireguard"},
                                      {"tag", "hop2"},
                                      {"detour", "auto"},
                                      {"address", {"10.0.0.2/32"}},
                                      {"private_key", "x"}}});
    // The final route now names an endpoint, not an outbound, and the endpoint in turn detours
    // through the group. The check has to resolve tags across both lists.
    pool["route"]["final"] = "hop2";
    Json blocking = Json::parse(R"({"log": {"disabled": true},
        "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 1}],
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "route": {"rules": [{"inbound": ["in"], "action": "reject"}], "auto_detect_interface": false}})");
    for (const Json& doc : {batch, pool, blocking}) {
        auto r = check(doc);
        EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << doc.dump();
        // Standard error must be empty as well as the exit code zero, so a warning about an
        // accepted document also fails the test.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(StandinTest, CheckNamesTheRefusedOutboundInBothForms) {
    SimNode node;
    // Each faulty outbound differs from an accepted one in a single setting, so the error can only
    // be about that setting.
    Json good = node_outbound(node, "vless");
    Json bad_method = node_outbound(node, "shadowsocks");
    bad_method["method"] = "rot13";
    Json bad_flow = node_outbound(node, "vless");
    bad_flow["flow"] = "xtls-rprx-direct";
    Json reality_no_utls = node_outbound(node, "vless");
    reality_no_utls["tls"] = {{"enabled", true}, {"reality", {{"enabled", true}}}};
    Json unknown_type = node_outbound(node, "vless");
    unknown_type["type"] = "wormhole";

    struct Case {
        std::string name;
        std::vector<Json> outbounds;
        std::string expected;  // must appear in standard error
    };
    // The engine reports faults in two forms: "outbounds[1].method: ..." while decoding and
    // "initialize outbound[2]: ..." afterwards. Indexes count from 0 in both, so {good, good,
    // bad_flow} must name 2.
    const std::vector<Case> cases = {
        {"unknown method", {good, bad_method}, "decode config at "},
        {"unknown method index", {good, bad_method}, "outbounds[1].method: unknown method: rot13"},
        {"unknown type",
         {good, good, good, unknown_type},
         "outbounds[3].type: unknown outbound type"},
        {"bad flow", {good, good, bad_flow}, "FATAL[0000] initialize outbound[2]: "},
        {"reality without utls", {reality_no_utls, good}, "initialize outbound[0]: uTLS"},
        // Every outbound is decoded before any is initialised: the decode fault is named even
        // though an initialise fault comes first in the list.
        {"decode before initialise", {bad_flow, good, bad_method}, "outbounds[2]"},
        {"first decode fault", {good, unknown_type, bad_method}, "outbounds[1]"},
    };
    for (const auto& c : cases) {
        // The only rule leads to n0, so most of the faulty outbounds are not used by any route;
        // they must be refused all the same.
        auto r = check(batch_doc(c.outbounds, {1}));
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("FATAL[0000] ", 0), 0u) << c.name << ": " << r.err;
    }
}

TEST_F(StandinTest, CheckOfBrokenDocumentsNamesNoOutbound) {
    Json dangling = batch_doc({Json::parse(R"({"type": "direct"})")}, {1});
    // The document has only n0 and direct, so the rule points at a tag that does not exist. Its
    // outbounds are all valid, and none may be blamed.
    dangling["route"]["rules"][0]["outbound"] = "n7";
    std::vector<fs::path> files = {
        write_text("{\"outbounds\": [", "truncated.json"),
        write_text("not json at all", "text.json"),
        write_doc(Json::array(), "array.json"),
        write_doc(dangling, "dangling.json"),
    };
    for (const auto& file : files) {
        auto r = run_process({STANDIN, "check", "-c", file.string()});
        EXPECT_EQ(r.exit_code, 1) << file;
        EXPECT_NE(r.err.find("FATAL"), std::string::npos) << r.err;
        // A numbered outbound in the message would point a caller at one node, though here the
        // fault lies in the document as a whole.
        EXPECT_EQ(r.err.find("outbounds["), std::string::npos) << r.err;
    }
    auto missing = run_process({STANDIN, "check", "-c", (home_.path() / "none.json").string()});
    EXPECT_EQ(missing.exit_code, 1);
}

TEST_F(StandinTest, BatchPortLeavesThroughItsOwnNode) {
    SimWhoami site;
    std::vector<std::unique_ptr<SimNode>> nodes;
    std::vector<Json> outbounds;
    const std::vector<std::string> types = {"vmess", "trojan", "shadowsocks", "hysteria2"};
    for (size_t i = 0; i < types.size(); ++i) {
        nodes.push_back(std::make_unique<SimNode>(
            SimNodeOptions{.address = "127.0.0." + std::to_string(11 + i)}));
        outbounds.push_back(node_outbound(*nodes.back(), types[i]));
    }
    auto ports = free_ports(types.size());
    auto engine = start(batch_doc(outbounds, ports), ports.back());

    for (size_t i = 0; i < ports.size(); ++i) {
        const std::string exit = nodes[i]->address();
        auto plain = proxy_get(ports[i], site.url("/generate_204"));
        EXPECT_EQ(plain.rfind("HTTP/1.1 200", 0), 0u) << plain;
        EXPECT_EQ(body_of(plain), exit) << "plain request through port " << i;

        auto tunnel = proxy_connect(ports[i], HostPort{"127.0.0.1", site.port()});
        EXPECT_EQ(tunnel.rfind("HTTP/1.1 200 Connection established\r\n\r\n", 0), 0u) << tunnel;
        // The first cut removes the proxy's "200 Connection established" head and body_of removes
        // the site's, leaving the address.
        EXPECT_EQ(body_of(tunnel.substr(tunnel.find("\r\n\r\n") + 4)), exit);

        // A host name instead of an address, so the name form of a SOCKS5 request is covered too.
        auto [code, body] = socks_get(ports[i], HostPort{"localhost", site.port()});
        EXPECT_EQ(code, socks5::REP_OK);
        EXPECT_EQ(body, exit) << "SOCKS through port " << i;

        // One plain request, one CONNECT and one SOCKS request per port. Together with the site's
        // total of 3 * 4 = 12 this shows that nothing went round the nodes.
        EXPECT_EQ(nodes[i]->tcp_requests(), 3u) << "node " << i;
    }
    EXPECT_EQ(site.connections(), 3 * ports.size());
}

TEST_F(StandinTest, UdpAssociateReachesTheEchoThroughTheNode) {
    SimUdpEcho echo;
    SimNode node({.address = "127.0.0.21"});
    SimNode no_udp({.address = "127.0.0.22", .behaviour = NodeBehaviour::no_udp});
    auto ports = free_ports(2);
    auto engine =
        start(batch_doc({node_outbound(node, "vless"), node_outbound(no_udp, "vless")}, ports),
              ports.back());

    auto [code, answer] = socks_udp_echo(ports[0], echo.port(), "stun-like payload");
    EXPECT_EQ(code, socks5::REP_OK);
    EXPECT_EQ(answer, "stun-like payload");
    EXPECT_EQ(node.udp_associations(), 1u);
    EXPECT_EQ(node.udp_datagrams(), 1u);
    ASSERT_EQ(echo.sources().size(), 1u);
    // The echo saw the node's address, so the datagram left through the node and was not sent
    // directly by the engine.
    EXPECT_EQ(echo.sources()[0], "127.0.0.21");

    // The engine hands out its own relay; the node's refusal shows as silence.
    auto [code2, answer2] = socks_udp_echo(ports[1], echo.port(), "lost", 0.5);
    EXPECT_EQ(code2, socks5::REP_OK);
    EXPECT_EQ(answer2, "");
    // The refused association still counts as an attempt, so the request did reach the node. The
    // echo's total stays at 1: the datagram was dropped and not sent by another way.
    EXPECT_EQ(no_udp.udp_associations(), 1u);
    EXPECT_EQ(echo.datagrams(), 1u);
}

TEST_F(StandinTest, RefusingNodeFailsTheRequest) {
    SimWhoami site;
    SimNode refusing({.address = "127.0.0.31", .behaviour = NodeBehaviour::refusing});
    auto ports = free_ports(1);
    auto engine = start(batch_doc({node_outbound(refusing, "trojan")}, ports), ports[0]);

    auto plain = proxy_get(ports[0], site.url());
    // The same refusal shows differently by protocol: an HTTP client gets a 502, while a SOCKS
    // client gets the node's own reply code.
    EXPECT_EQ(plain.rfind("HTTP/1.1 502", 0), 0u) << plain;
    auto [code, body] = socks_get(ports[0], HostPort{"127.0.0.1", site.port()});
    EXPECT_EQ(code, socks5::REP_REFUSED);
    // Both attempts reached the node and none reached the site, so the engine does not fall back
    // to a direct connection.
    EXPECT_EQ(refusing.requests(), 2u);
    EXPECT_EQ(site.connections(), 0u);
}

TEST_F(StandinTest, PoolRoutesThroughItsFirstMemberAndBlockingRejects) {
    SimWhoami site;
    SimNode first({.address = "127.0.0.41"});
    SimNode second({.address = "127.0.0.42"});
    auto ports = free_ports(2);
    auto pool =
        start(pool_doc({node_outbound(first, "vless"), node_outbound(second, "vmess")}, ports[0]),
              ports[0]);
    EXPECT_EQ(body_of(proxy_get(ports[0], site.url())), "127.0.0.41");
    // Probes (to a dead URL here) go through both members; the traffic only through the first.
    EXPECT_EQ(site.sources(), std::vector<std::string>{"127.0.0.41"});

    Json blocking = Json::parse(R"({"log": {"disabled": true},
        "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}],
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "route": {"rules": [{"inbound": ["in"], "action": "reject"}]}})");
    // The literal is fixed text, so the free port is filled in after parsing.
    blocking["inbounds"][0]["listen_port"] = ports[1];
    auto blocker = start(blocking, ports[1]);
    // A rejected HTTP request ends without a single byte of answer, whereas the SOCKS client below
    // is told the reason in a reply code.
    EXPECT_EQ(proxy_get(ports[1], site.url()), "");
    EXPECT_EQ(socks_get(ports[1], HostPort{"127.0.0.1", site.port()}).first,
              socks5::REP_NOT_ALLOWED);
    // The one connection is the earlier request through the pool; neither rejected request got as
    // far as the site.
    EXPECT_EQ(site.connections(), 1u);
}

TEST_F(StandinTest, PoolProbesItsMembersAndCarriesTrafficPastADeadOne) {
    SimWhoami site;
    SimNode alive({.address = "127.0.0.44"});
    // The first member's server has nothing listening: every probe through it fails.
    Json dead = node_outbound(alive, "vless");
    // Only the server address changes. The outbound stays valid for the check and fails at
    // connection time, which is the case the group has to handle.
    dead["server"] = "127.0.0.45";
    auto ports = free_ports(1);
    Json doc = pool_doc({dead, node_outbound(alive, "trojan")}, ports[0]);
    doc["outbounds"][0]["url"] = site.url("/generate_204");
    // The usual 3 minutes would outlast the 10 second wait below; at 1 second the group can probe
    // several times within it.
    doc["outbounds"][0]["interval"] = "1s";
    auto pool = start(doc, ports[0]);
    // The group starts on its first member and moves once its probes have answered.
    EXPECT_TRUE(
        wait_until([&] { return body_of(proxy_get(ports[0], site.url())) == "127.0.0.44"; }, 10.0));
    // A lower bound only: the number of probes and of retries by wait_until depends on timing.
    EXPECT_GE(alive.requests(), 1u);
}

TEST_F(StandinTest, RulesChooseDirectByDestinationAndFinalOtherwise) {
    SimWhoami site;
    SimWhoami other("127.0.0.2");
    SimNode node({.address = "127.0.0.51"});
    auto ports = free_ports(1);
    Json doc = pool_doc({node_outbound(node, "vless")}, ports[0]);
    // The first rule only inspects the traffic and the second matches DNS alone, so an HTTP
    // request passes both and is decided by the address rule. A request that matches no address
    // falls to the group.
    doc["route"]["rules"] = Json::array({{{"action", "sniff"}},
                                         {{"protocol", "dns"}, {"action", "hijack-dns"}},
                                         {{"ip_cidr", {"127.0.0.2/32"}}, {"outbound", "direct"}}});
    auto engine = start(doc, ports[0]);
    EXPECT_EQ(body_of(proxy_get(ports[0], other.url())), "127.0.0.1");  // direct
    EXPECT_EQ(body_of(proxy_get(ports[0], site.url())), "127.0.0.51");  // final: the pool
    EXPECT_EQ(site.sources(), std::vector<std::string>{"127.0.0.51"});
}

TEST_F(StandinTest, SixtyFourPortsCarryHundredsOfConcurrentRequests) {
    SimWhoami site;
    std::vector<std::unique_ptr<SimNode>> nodes;
    std::vector<Json> outbounds;
    for (int i = 0; i < 8; ++i) {
        nodes.push_back(std::make_unique<SimNode>(
            SimNodeOptions{.address = "127.0.1." + std::to_string(i + 1)}));
        outbounds.push_back(node_outbound(*nodes.back(), "vless"));
    }
    // 64 inbounds over 8 nodes: port i leaves through node i % 8.
    auto ports = free_ports(64);
    Json doc = batch_doc(outbounds, ports);
    // batch_doc would share 8 outbounds among the ports. Here each port gets one of its own,
    // several leading to the same node: i = 13 gives tag n13 on node 13 % 8 = 5, address
    // 127.0.1.6. The rules are pointed at the new tags to match.
    doc["outbounds"] = Json::array();
    for (size_t i = 0; i < 64; ++i) {
        Json ob = outbounds[i % 8];
        ob["tag"] = "n" + std::to_string(i);
        doc["outbounds"].push_back(ob);
        doc["route"]["rules"][i]["outbound"] = "n" + std::to_string(i);
    }
    auto engine = start(doc, ports.back());

    constexpr int PER_PORT = 4;
    // Sized before the threads start, so each writes to its own element and needs no lock; growing
    // the vector meanwhile would move the strings under them.
    std::vector<std::string> bodies(64 * PER_PORT);
    {
        // The inner block matters: leaving it destroys the clients, and the checks below count on
        // that having waited for all 256 requests to finish.
        std::vector<std::unique_ptr<SmallThread>> clients;
        for (size_t k = 0; k < bodies.size(); ++k)
            clients.push_back(std::make_unique<SmallThread>(
                [&, k] { bodies[k] = body_of(proxy_get(ports[k % 64], site.url())); }));
    }
    // Request 77 used port 77 % 64 = 13, which leads to node 13 % 8 = 5 and so to 127.0.1.6.
    for (size_t k = 0; k < bodies.size(); ++k)
        EXPECT_EQ(bodies[k], "127.0.1." + std::to_string(k % 64 % 8 + 1)) << "request " << k;
    // 8 ports per node with 4 requests each make 32 for every node.
    for (const auto& n : nodes) EXPECT_EQ(n->tcp_requests(), 64u / 8 * PER_PORT);
}

TEST_F(StandinTest, StartupDelayKeepsPortsClosedAtFirst) {
    auto ports = free_ports(1);
    Json doc = batch_doc({Json::parse(R"({"type": "direct"})")}, ports);
    auto started = Clock::now();
    // The process is created directly because start() would wait for the port, and the test has to
    // look while it is still closed.
    ChildProcess engine({STANDIN, "run", "-c", write_doc(doc).string()},
                        {{"FAKE_SINGBOX_STARTUP_DELAY", "1.5"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(port_refuses(ports[0]));
    ASSERT_TRUE(wait_port_open(ports[0], 10.0));
    // The clock started before the process did, so the measured time includes the whole delay of
    // 1.5 s; the bound is 100 ms lower to allow for rounding and timers.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1400));
    EXPECT_TRUE(engine.running());
}

TEST_F(StandinTest, RefusedStartExitsAtOnceAndOpensNothing) {
    auto ports = free_ports(1);
    Json doc = batch_doc({Json::parse(R"({"type": "direct"})")}, ports);
    // run_process returns once the program has ended, so an engine that stayed up despite the
    // refusal would not get past this call.
    auto r = run_process({STANDIN, "run", "-c", write_doc(doc).string()},
                         {{"FAKE_SINGBOX_REFUSE_START", "1"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("FATAL"), std::string::npos);
    EXPECT_TRUE(port_refuses(ports[0]));

    // A document the check refuses does not run either.
    Json bad = doc;
    bad["outbounds"][0]["type"] = "wormhole";
    auto r2 = run_process({STANDIN, "run", "-c", write_doc(bad, "bad.json").string()});
    EXPECT_EQ(r2.exit_code, 1);
    EXPECT_NE(r2.err.find("outbounds[0]"), std::string::npos) << r2.err;
}

TEST_F(StandinTest, EventLogRecordsCommandsAndConnections) {
    SimWhoami site;
    SimNode node({.address = "127.0.0.61"});
    fs::path log = home_.path() / "standin.log";
    auto ports = free_ports(1);
    Json doc = batch_doc({node_outbound(node, "vmess")}, ports);
    // batch_doc switches logging off; this replaces it with a file that takes warnings and worse,
    // so a successful connection leaves no line there.
    doc["log"] = {
        {"level", "warn"}, {"output", (home_.path() / "engine.log").string()}, {"timestamp", true}};
    {
        // The engine lives only within this block. Both logs are read after it has stopped, when
        // nothing more can be added to them.
        auto engine = start(doc, ports[0], {{"FAKE_SINGBOX_LOG", log.string()}});
        proxy_get(ports[0], site.url());
        // The node changes while the engine runs, so the same route gives one success and then one
        // failure.
        node.set_behaviour(NodeBehaviour::refusing);
        proxy_get(ports[0], site.url());
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("command: run -c "), std::string::npos) << text;
    EXPECT_NE(text.find("http inbound=in0 outbound=n0 dst=127.0.0.1:" +
                        std::to_string(site.port()) + " result=ok"),
              std::string::npos)
        << text;

    // The engine's own log gets a warning with a timestamp for the failed connection only.
    std::ifstream engine_log(home_.path() / "engine.log");
    std::string warnings((std::istreambuf_iterator<char>(engine_log)),
                         std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    EXPECT_NE(warnings.find(" WARN "), std::string::npos) << warnings;
    // Timestamps in sing-box's log begin with the zone offset, such as "+0000", so the digit is
    // looked for in the second character and not the first.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(warnings[1]))) << warnings;
}

TEST_F(StandinTest, KillingTheEngineClosesEveryPort) {
    SimWhoami site;
    SimNode node({.address = "127.0.0.71"});
    // SIGTERM can be caught for an orderly shutdown and SIGKILL cannot, so the second round shows
    // that the ports close even when the engine gets no chance to clean up.
    for (int sig : {SIGTERM, SIGKILL}) {
        auto ports = free_ports(3);
        auto engine = start(batch_doc({node_outbound(node, "vless")}, ports), ports.back());
        // A tunnel left open while the engine dies.
        Fd open_tunnel = connect_tcp("127.0.0.1", ports[0], 2.0);
        ASSERT_EQ(
            socks5::client_connect(open_tunnel.get(), HostPort{"127.0.0.1", site.port()}, 5.0),
            socks5::REP_OK);
        // The shell's convention for death by a signal: 143 for SIGTERM (15) and 137 for SIGKILL
        // (9).
        EXPECT_EQ(engine->stop(sig), 128 + sig);
        for (auto port : ports) EXPECT_TRUE(port_refuses(port)) << "signal " << sig;
        // A process that has ended but has not been waited for keeps its /proc entry, so this also
        // shows that stop() collected it.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(engine->pid())));
        // The tunnel sees the end instead of hanging.
        ASSERT_TRUE(wait_readable(open_tunnel.get(), 5.0));
        char c;
        // Either outcome is an end: 0 for an orderly close, -1 for a reset. Only a byte of data
        // would be wrong.
        EXPECT_LE(::recv(open_tunnel.get(), &c, 1, 0), 0);
    }
}

TEST(SimNodeTest, RefusesAndDeclinesUdpAsTold) {
    SimNode refusing({.behaviour = NodeBehaviour::refusing});
    Fd a = connect_tcp("127.0.0.1", refusing.port(), 2.0);
    // Nothing has to listen on port 9, because the node refuses before it would connect anywhere.
    EXPECT_EQ(socks5::client_connect(a.get(), HostPort{"127.0.0.1", 9}, 2.0), socks5::REP_REFUSED);

    SimNode no_udp({.behaviour = NodeBehaviour::no_udp});
    Fd b = connect_tcp("127.0.0.1", no_udp.port(), 2.0);
    EXPECT_EQ(socks5::client_udp_associate(b.get(), 2.0, "127.0.0.1", nullptr),
              socks5::REP_CMD_UNSUPPORTED);
    // Refused requests are counted as well, one for each node.
    EXPECT_EQ(refusing.requests() + no_udp.requests(), 2u);
}

TEST(SimNodeTest, AddedLatencyDelaysTheAnswerAndStopEndsOpenTunnels) {
    Fd silent = listen_tcp("127.0.0.1", 0);  // accepts through its backlog, never answers
    auto node =
        std::make_unique<SimNode>(SimNodeOptions{.latency = std::chrono::milliseconds(150)});
    Fd fd = connect_tcp("127.0.0.1", node->port(), 2.0);
    auto before = Clock::now();
    ASSERT_EQ(
        socks5::client_connect(fd.get(), HostPort{"127.0.0.1", local_port(silent.get())}, 5.0),
        socks5::REP_OK);
    // The bound is 10 ms under the configured latency to leave room for timer precision.
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(140));
    // The tunnel stays open until the node stops; stopping must not hang on it.
    node.reset();
    // The silent listener never sends or closes, so whatever becomes readable here comes from the
    // node shutting down.
    ASSERT_TRUE(wait_readable(fd.get(), 5.0));
    char c;
    EXPECT_LE(::recv(fd.get(), &c, 1, 0), 0);
}

}  // namespace
}  // namespace larkway::test
