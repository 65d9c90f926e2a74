#include "engine/config.h"
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/errors.h"
#include "core/paths.h"
#include "net/endpoints.h"
#include "temp_home.h"

namespace larkway::engine {
namespace {

constexpr const char* kHealth = "http://127.0.0.1:9/generate_204";

Node make_node(const std::string& server, int port) {
    Node n;
    n.protocol = "trojan";
    n.server = server;
    n.port = port;
    n.name = server;
    n.outbound = {{"type", "trojan"}, {"server", server}, {"server_port", port}};
    return n;
}

std::vector<Node> nodes_on(const std::vector<std::string>& servers) {
    std::vector<Node> out;
    for (const auto& s : servers) out.push_back(make_node(s, 443));
    return out;
}

// Key order is part of the documents, so they are compared as text.
#define EXPECT_DOC(actual, expected_text) \
    EXPECT_EQ((actual).dump(2), Json::parse(expected_text).dump(2))

Json hop2() {
    return Json::parse(R"({"type": "wireguard", "tag": "hop2", "detour": "auto",
        "address": ["172.16.0.2/32"], "private_key": "k",
        "peers": [{"address": "127.0.0.1", "port": 2408, "public_key": "p",
                   "allowed_ips": ["0.0.0.0/0"]}]})");
}

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(paths::settings_file())
            << R"({"endpoints": {"health": ")" << kHealth << R"("}})";
        reload_endpoints();
        ASSERT_EQ(health_url(), kHealth);
    }
    void TearDown() override { reload_endpoints(); }

    test::TempHome home_;
};

TEST_F(ConfigTest, BatchDocumentRoutesPortIToNodeI) {
    // The second node's own tag is replaced by its position tag, in place.
    std::vector<Node> nodes = {make_node("1.1.1.1", 443), make_node("h.example", 8443)};
    nodes[1].outbound = Json::parse(
        R"({"type": "trojan", "tag": "old", "server": "h.example", "server_port": 8443})");
    EXPECT_DOC(batch_test_config(nodes, {20001, 20002}), R"({
      "log": {"disabled": true},
      "inbounds": [
        {"type": "mixed", "tag": "in0", "listen": "127.0.0.1", "listen_port": 20001},
        {"type": "mixed", "tag": "in1", "listen": "127.0.0.1", "listen_port": 20002}],
      "outbounds": [
        {"type": "trojan", "server": "1.1.1.1", "server_port": 443, "tag": "n0"},
        {"type": "trojan", "tag": "n1", "server": "h.example", "server_port": 8443},
        {"type": "direct", "tag": "direct"}],
      "route": {"rules": [
        {"inbound": ["in0"], "outbound": "n0"},
        {"inbound": ["in1"], "outbound": "n1"}]}
    })");
    // The nodes themselves stay untagged (or keep their own tag).
    EXPECT_FALSE(nodes[0].outbound.contains("tag"));
    EXPECT_EQ(nodes[1].outbound["tag"], "old");
}

TEST_F(ConfigTest, BatchDocumentRefusesPortsThatDoNotMatchTheNodes) {
    auto nodes = nodes_on({"1.1.1.1", "2.2.2.2"});
    EXPECT_THROW(batch_test_config(nodes, {20001}), ArgumentError);
    EXPECT_THROW(batch_test_config(nodes, {20001, 20002, 20003}), ArgumentError);
    EXPECT_EQ(batch_test_config({}, {})["outbounds"].size(), 1u);
}

TEST_F(ConfigTest, ProxyDocumentForASingleNode) {
    EXPECT_DOC(proxy_config(nodes_on({"1.2.3.4"}), 12080, std::filesystem::path("/x/sing-box.log")),
               R"({
      "log": {"level": "warn", "output": "/x/sing-box.log", "timestamp": true},
      "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 12080}],
      "outbounds": [
        {"type": "urltest", "tag": "auto", "outbounds": ["n0"],
         "url": "http://127.0.0.1:9/generate_204", "interval": "3m", "tolerance": 50},
        {"type": "trojan", "server": "1.2.3.4", "server_port": 443, "tag": "n0"},
        {"type": "direct", "tag": "direct"}],
      "route": {"final": "auto"}
    })");
}

TEST_F(ConfigTest, ProxyDocumentKeepsListOrderAndPassesTheIntervalThrough) {
    Json doc =
        proxy_config(nodes_on({"c.example", "a.example", "b.example"}), 1, std::nullopt, "90s");
    EXPECT_EQ(doc["log"], Json::parse(R"({"disabled": true})"));
    const Json& pool = doc["outbounds"][0];
    EXPECT_EQ(pool["outbounds"], Json::parse(R"(["n0", "n1", "n2"])"));
    EXPECT_EQ(pool["interval"], "90s");
    EXPECT_EQ(doc["outbounds"][1]["server"], "c.example");
    EXPECT_EQ(doc["outbounds"][3]["server"], "b.example");
    EXPECT_EQ(doc["outbounds"].back()["tag"], "direct");
}

TEST_F(ConfigTest, TunDocumentWithAddressesAndDomains) {
    auto nodes = nodes_on({"9.9.9.9", "node.example", "10.0.0.2", "fd00::1", "9.9.9.9"});
    EXPECT_DOC(tun_config(nodes, 12080, std::filesystem::path("/x/sing-box.log")), R"({
      "log": {"level": "warn", "output": "/x/sing-box.log", "timestamp": true},
      "dns": {
        "servers": [
          {"type": "https", "tag": "remote-dns", "server": "1.1.1.1", "detour": "auto"},
          {"type": "udp", "tag": "local-dns", "server": "8.8.8.8"}],
        "rules": [{"domain": ["node.example"], "server": "local-dns"}],
        "final": "remote-dns",
        "strategy": "prefer_ipv4"},
      "inbounds": [
        {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
         "mtu": 9000, "auto_route": true, "strict_route": true, "stack": "mixed"},
        {"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 12080}],
      "outbounds": [
        {"type": "urltest", "tag": "auto", "outbounds": ["n0", "n1", "n2", "n3", "n4"],
         "url": "http://127.0.0.1:9/generate_204", "interval": "3m", "tolerance": 50},
        {"type": "trojan", "server": "9.9.9.9", "server_port": 443, "tag": "n0"},
        {"type": "trojan", "server": "node.example", "server_port": 443, "tag": "n1"},
        {"type": "trojan", "server": "10.0.0.2", "server_port": 443, "tag": "n2"},
        {"type": "trojan", "server": "fd00::1", "server_port": 443, "tag": "n3"},
        {"type": "trojan", "server": "9.9.9.9", "server_port": 443, "tag": "n4"},
        {"type": "direct", "tag": "direct"}],
      "route": {
        "default_domain_resolver": {"server": "local-dns"},
        "rules": [
          {"action": "sniff"},
          {"protocol": "dns", "action": "hijack-dns"},
          {"inbound": ["in"], "outbound": "auto"},
          {"ip_is_private": true, "outbound": "direct"},
          {"ip_cidr": ["10.0.0.2/32", "9.9.9.9/32", "fd00::1/128"], "outbound": "direct"},
          {"domain": ["node.example"], "outbound": "direct"}],
        "final": "auto",
        "auto_detect_interface": true}
    })");
}

TEST(ServerSplit, AddressesAndDomainsAreDeduplicatedAndSortedAsText) {
    struct Case {
        std::vector<std::string> servers;
        std::vector<std::string> addresses;
        std::vector<std::string> domains;
    };
    const Case cases[] = {
        {{"9.9.9.9", "10.0.0.2", "9.9.9.9"}, {"10.0.0.2/32", "9.9.9.9/32"}, {}},
        {{"b.example", "a.example", "b.example"}, {}, {"a.example", "b.example"}},
        {{"fd00::1", "[fd00::1]"}, {"fd00::1/128"}, {"[fd00::1]"}},
        {{"::ffff:1.2.3.4", "2001:DB8::1"}, {"2001:DB8::1/128", "::ffff:1.2.3.4/128"}, {}},
        // Not addresses: a short form, an out-of-range octet, a leading zero, a trailing dot.
        {{"1.2.3", "256.1.1.1", "01.2.3.4", "1.2.3.4."},
         {},
         {"01.2.3.4", "1.2.3", "1.2.3.4.", "256.1.1.1"}},
        {{std::string("1.2.3.4\0x", 9)}, {}, {std::string("1.2.3.4\0x", 9)}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        ServerSplit split = detail::split_servers(nodes_on(c.servers));
        EXPECT_EQ(split.addresses, c.addresses) << ::testing::PrintToString(c.servers);
        EXPECT_EQ(split.domains, c.domains) << ::testing::PrintToString(c.servers);
    }
}

TEST_F(ConfigTest, TunDocumentLeavesOutTheRulesOfAnEmptyList) {
    Json all_ip = tun_config(nodes_on({"1.2.3.4", "fd00::1"}), 12080);
    EXPECT_EQ(all_ip["dns"]["rules"], Json::array());
    ASSERT_EQ(all_ip["route"]["rules"].size(), 5u);
    EXPECT_TRUE(all_ip["route"]["rules"][4].contains("ip_cidr"));
    EXPECT_EQ(all_ip["log"], Json::parse(R"({"disabled": true})"));

    Json all_names = tun_config(nodes_on({"b.example", "a.example"}), 12080);
    ASSERT_EQ(all_names["route"]["rules"].size(), 5u);
    EXPECT_EQ(all_names["route"]["rules"][4],
              Json::parse(R"({"domain": ["a.example", "b.example"], "outbound": "direct"})"));
    EXPECT_EQ(all_names["dns"]["rules"],
              Json::parse(R"([{"domain": ["a.example", "b.example"], "server": "local-dns"}])"));
    for (const Json& rule : all_names["route"]["rules"]) EXPECT_FALSE(rule.contains("ip_cidr"));

    Json stack = tun_config(nodes_on({"1.2.3.4"}), 12080, std::nullopt, "3m", "gvisor");
    EXPECT_EQ(stack["inbounds"][0]["stack"], "gvisor");
}

TEST_F(ConfigTest, ProxyBlockingDocumentHasOneRule) {
    EXPECT_DOC(blocking_config(12080), R"({
      "log": {"disabled": true},
      "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 12080}],
      "outbounds": [{"type": "direct", "tag": "direct"}],
      "route": {"rules": [{"inbound": ["in"], "action": "reject"}],
                "auto_detect_interface": false}
    })");
}

TEST_F(ConfigTest, TunBlockingDocumentRefusesDnsAndEveryInbound) {
    EXPECT_DOC(blocking_config(12080, Mode::tun, std::filesystem::path("/x/sing-box.log")), R"({
      "log": {"level": "warn", "output": "/x/sing-box.log", "timestamp": true},
      "inbounds": [
        {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
         "mtu": 9000, "auto_route": true, "strict_route": true, "stack": "mixed"},
        {"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 12080}],
      "outbounds": [{"type": "direct", "tag": "direct"}],
      "route": {"rules": [
          {"port": [53, 853], "action": "reject"},
          {"ip_is_private": true, "outbound": "direct"},
          {"inbound": ["tun-in", "in"], "action": "reject"}],
        "auto_detect_interface": true}
    })");
}

TEST_F(ConfigTest, ConnectDocumentFollowsTheMode) {
    auto nodes = nodes_on({"1.2.3.4", "node.example"});
    auto log = paths::engine_log_file();
    EXPECT_EQ(connect_config(nodes, 12080, Mode::proxy, log), proxy_config(nodes, 12080, log));
    EXPECT_EQ(connect_config(nodes, 12080, Mode::tun, log), tun_config(nodes, 12080, log));
    EXPECT_EQ(connect_config(nodes, 12080, Mode::proxy, log, "5m"),
              proxy_config(nodes, 12080, log, "5m"));
    EXPECT_EQ(connect_config(nodes, 12080)["log"]["disabled"], true);
    EXPECT_EQ(connect_config(nodes, 12080, Mode::proxy, log)["log"]["output"],
              path_text(paths::run_dir() / "sing-box.log"));
    // An absent or empty endpoint means no second hop.
    EXPECT_EQ(connect_config(nodes, 12080, Mode::tun, log, "3m", Json::object()),
              tun_config(nodes, 12080, log));
    EXPECT_EQ(connect_config(nodes, 12080, Mode::proxy, log, "3m", nullptr),
              proxy_config(nodes, 12080, log));
}

// The hop's own peer name goes through the pool (never to the local resolver).
Json hop2_as_inserted() {
    Json hop = hop2();
    hop["domain_resolver"] = {{"server", POOL_DNS_TAG}};
    return hop;
}

TEST_F(ConfigTest, SecondHopOnAProxyDocumentResolvesNamesThroughTheHop) {
    // Without a DNS section the WireGuard endpoint asks the computer's resolver for every
    // destination name, in clear, beside the tunnel.
    auto nodes = nodes_on({"1.2.3.4", "node.example"});
    Json doc = connect_config(nodes, 12080, Mode::proxy, std::nullopt, "3m", hop2());
    Json expected = proxy_config(nodes, 12080);
    expected["endpoints"] = Json::array({hop2_as_inserted()});
    expected["route"]["final"] = "hop2";
    expected["route"]["default_domain_resolver"] = {{"server", "local-dns"}};
    expected["dns"] = Json::parse(R"({
      "servers": [
        {"type": "https", "tag": "remote-dns", "server": "1.1.1.1", "detour": "hop2"},
        {"type": "https", "tag": "pool-dns", "server": "1.1.1.1", "detour": "auto"},
        {"type": "local", "tag": "local-dns"}],
      "final": "remote-dns",
      "strategy": "prefer_ipv4"})");
    EXPECT_EQ(doc.dump(2), expected.dump(2));
    // The pool's members and their servers are untouched: they are looked up as without the
    // hop (the pool cannot carry the look-up of its own nodes).
    EXPECT_EQ(doc["outbounds"], proxy_config(nodes, 12080)["outbounds"]);
}

TEST_F(ConfigTest, SecondHopOnATunDocumentReroutesTheRemoteDns) {
    auto nodes = nodes_on({"1.2.3.4", "node.example"});
    Json doc = connect_config(nodes, 12080, Mode::tun, std::nullopt, "3m", hop2());
    Json expected = tun_config(nodes, 12080);
    expected["endpoints"] = Json::array({hop2_as_inserted()});
    expected["route"]["final"] = "hop2";
    expected["route"]["rules"][2]["outbound"] = "hop2";
    expected["dns"]["servers"][0]["detour"] = "hop2";
    expected["dns"]["servers"].push_back(
        {{"type", "https"}, {"tag", "pool-dns"}, {"server", "1.1.1.1"}, {"detour", "auto"}});
    EXPECT_EQ(doc.dump(2), expected.dump(2));
    EXPECT_FALSE(doc["dns"]["servers"][1].contains("detour"));
    // The rules that keep the local network and the nodes' servers direct are untouched, and
    // the nodes' names still go to the local server outside the tunnel; what the local port
    // is given goes through the hop, as in proxy mode.
    Json rules = tun_config(nodes, 12080)["route"]["rules"];
    ASSERT_EQ(rules[2], Json::parse(R"({"inbound": ["in"], "outbound": "auto"})"));
    rules[2]["outbound"] = "hop2";
    EXPECT_EQ(doc["route"]["rules"], rules);
    EXPECT_EQ(doc["route"]["default_domain_resolver"]["server"], "local-dns");
}

// The name servers come from the endpoints record (a test points them at its own world); every
// document that asks a name server asks those, the second hop's copies included.
TEST_F(ConfigTest, NameServersComeFromTheEndpointsRecord) {
    auto servers_of = [](const Json& doc) {
        std::map<std::string, std::string> out;
        for (const Json& s : doc["dns"]["servers"])
            if (s.contains("server")) out[s["tag"]] = s["server"];
        return out;
    };
    auto nodes = nodes_on({"1.2.3.4", "node.example"});
    using Servers = std::map<std::string, std::string>;
    EXPECT_EQ(servers_of(tun_config(nodes, 1)),
              (Servers{{"remote-dns", "1.1.1.1"}, {"local-dns", "8.8.8.8"}}));

    std::ofstream(paths::settings_file())
        << R"({"endpoints": {"dns_remote": "127.0.0.53", "dns_local": "127.0.0.54"}})";
    reload_endpoints();
    EXPECT_EQ(servers_of(tun_config(nodes, 1)),
              (Servers{{"remote-dns", "127.0.0.53"}, {"local-dns", "127.0.0.54"}}));
    EXPECT_EQ(servers_of(connect_config(nodes, 1, Mode::tun, std::nullopt, "3m", hop2())),
              (Servers{{"remote-dns", "127.0.0.53"},
                       {"local-dns", "127.0.0.54"},
                       {"pool-dns", "127.0.0.53"}}));
    EXPECT_EQ(servers_of(connect_config(nodes, 1, Mode::proxy, std::nullopt, "3m", hop2())),
              (Servers{{"remote-dns", "127.0.0.53"}, {"pool-dns", "127.0.0.53"}}));
    EXPECT_EQ(REMOTE_DNS["server"], "1.1.1.1");  // the shared template is untouched
}

TEST_F(ConfigTest, TwoTunDocumentsStayIndependent) {
    auto nodes = nodes_on({"1.2.3.4"});
    Json first = tun_config(nodes, 12080);
    Json second = tun_config(nodes, 12080);
    detail::add_second_hop(first, hop2());
    first["outbounds"][1]["server"] = "changed";
    first["inbounds"][0]["address"].push_back("changed");

    EXPECT_EQ(second["dns"]["servers"][0]["detour"], "auto");
    EXPECT_EQ(second, tun_config(nodes, 12080));
    EXPECT_EQ(REMOTE_DNS["detour"], "auto");
    EXPECT_EQ(nodes[0].outbound["server"], "1.2.3.4");
    EXPECT_FALSE(nodes[0].outbound.contains("tag"));
    EXPECT_EQ(tun_config(nodes, 12080)["dns"]["servers"][0]["detour"], "auto");
    EXPECT_EQ(blocking_config(1, Mode::tun)["inbounds"][0]["address"].size(), 2u);
}

TEST_F(ConfigTest, SecondHopNeedsATaggedEndpoint) {
    Json doc = proxy_config(nodes_on({"1.2.3.4"}), 12080);
    const Json before = doc;
    EXPECT_THROW(detail::add_second_hop(doc, Json::parse(R"({"type": "wireguard"})")),
                 ArgumentError);
    EXPECT_THROW(detail::add_second_hop(doc, Json::parse(R"({"tag": 7})")), ArgumentError);
    EXPECT_THROW(detail::add_second_hop(doc, Json::array({"hop2"})), ArgumentError);
    EXPECT_EQ(doc, before);
}

}  // namespace
}  // namespace larkway::engine
