#include "engine/config.h"
#include "core/ip_address.h"

#include <algorithm>

#include "core/errors.h"
#include "engine/engine.h"
#include "net/endpoints.h"

namespace larkway::engine {

// The detour names the pool, so a document that carries this entry also needs the outbounds of
// pool_outbounds. The server is given as an address, so reaching it needs no earlier look-up.
const Json REMOTE_DNS = {
    {"type", "https"}, {"tag", REMOTE_DNS_TAG}, {"server", "1.1.1.1"}, {"detour", POOL_TAG}};

Json remote_dns() {
    Json server = REMOTE_DNS;
    server["server"] = endpoints().dns_remote;
    return server;
}

std::string health_url() {
    return endpoints().health;
}

namespace {

// Called again with the same index wherever a tag is defined or referred to; numbered("in", 3)
// gives "in3" each time, and that equality is what joins the parts.
std::string numbered(const char* prefix, std::size_t i) {
    return prefix + std::to_string(i);
}

// Rules that name DIRECT_TAG work only if this outbound is in the same document.
Json direct_outbound() {
    return {{"type", "direct"}, {"tag", DIRECT_TAG}};
}

// Without a path the engine's log is switched off altogether; with one, only warnings and worse
// are written.
Json log_block(const LogFile& log_file) {
    if (!log_file) return {{"disabled", true}};
    return {{"level", "warn"}, {"output", path_text(*log_file)}, {"timestamp", true}};
}

// Listening on the loopback address keeps the port out of reach of other computers. A "mixed"
// inbound accepts both HTTP and SOCKS clients on the one port.
Json mixed_inbound(const std::string& tag, int port) {
    return {{"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// Shared by tun_config and blocking_config, so the adapter keeps the same addresses and MTU when
// one document replaces the other.
Json tun_inbound(const std::string& stack) {
    return {{"type", "tun"},
            {"tag", TUN_INBOUND_TAG},
            {"address", Json::array({TUN_ADDRESS, TUN_ADDRESS6})},
            {"mtu", TUN_MTU},
            {"auto_route", true},
            {"strict_route", true},
            {"stack", stack}};
}

// The urltest group first, then the members (tag "n{i}" by list position), then direct.
Json pool_outbounds(const std::vector<Node>& nodes, const std::string& interval) {
    // The group knows its members by tag alone, so this loop and the one below must number the
    // nodes alike. Two nodes give a group over "n0" and "n1", then n0, n1 and direct: four
    // outbounds.
    Json members = Json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i) members.push_back(numbered("n", i));
    Json outbounds = Json::array();
    outbounds.push_back({{"type", "urltest"},
                         {"tag", POOL_TAG},
                         {"outbounds", std::move(members)},
                         {"url", health_url()},
                         {"interval", interval},
                         {"tolerance", POOL_TOLERANCE}});
    for (std::size_t i = 0; i < nodes.size(); ++i)
        outbounds.push_back(nodes[i].tagged(numbered("n", i)));
    outbounds.push_back(direct_outbound());
    return outbounds;
}

// Sets v6 only when the text parses, so the caller has to initialise it.
bool is_ip_address(const std::string& text, bool& v6) {
    auto address = parse_ip(text);
    if (address) v6 = address->v6;
    return address.has_value();
}

std::vector<std::string> sorted_unique(std::vector<std::string> items) {
    // std::unique drops only neighbouring duplicates, hence the sort first: b, a, b becomes a, b,
    // b and then a, b.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

// Starting from an array makes an empty list come out as [] and not as null.
Json text_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

}  // namespace

ServerSplit detail::split_servers(const std::vector<Node>& nodes) {
    ServerSplit split;
    for (const Node& node : nodes) {
        // A string with an embedded NUL would pass inet_pton on its prefix; it is no address.
        bool v6 = false;
        if (node.server.find('\0') == std::string::npos && is_ip_address(node.server, v6))
            split.addresses.push_back(node.server + (v6 ? "/128" : "/32"));
        else
            split.domains.push_back(node.server);
    }
    // Several nodes may share one server. Duplicates are compared as text, so two spellings of the
    // same IPv6 address stay two entries.
    split.addresses = sorted_unique(std::move(split.addresses));
    split.domains = sorted_unique(std::move(split.domains));
    return split;
}

// Inbounds, outbounds and rules are joined by index: with ports 20001 and 20002, "in1" listens on
// 20002 and the second rule sends it to "n1".
Json batch_test_config(const std::vector<Node>& nodes, const std::vector<int>& ports) {
    // A port without its node would fall through to the engine's first outbound and measure
    // the wrong node; a node without its port would make the whole batch fail to start.
    if (ports.size() != nodes.size())
        throw ArgumentError("batch_test_config: " + std::to_string(nodes.size()) + " nodes but " +
                            std::to_string(ports.size()) + " ports");
    Json inbounds = Json::array();
    for (std::size_t i = 0; i < ports.size(); ++i)
        inbounds.push_back(mixed_inbound(numbered("in", i), ports[i]));
    Json outbounds = Json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i)
        outbounds.push_back(nodes[i].tagged(numbered("n", i)));
    outbounds.push_back(direct_outbound());
    Json rules = Json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i)
        rules.push_back(
            {{"inbound", Json::array({numbered("in", i)})}, {"outbound", numbered("n", i)}});

    Json doc = Json::object();
    doc["log"] = log_block(std::nullopt);
    doc["inbounds"] = std::move(inbounds);
    doc["outbounds"] = std::move(outbounds);
    doc["route"] = {{"rules", std::move(rules)}};
    return doc;
}

// There are no rules and no "dns" part, so everything falls to the final outbound, and a second
// hop has only that to change.
Json proxy_config(const std::vector<Node>& nodes, int port, const LogFile& log_file,
                  const std::string& interval) {
    Json doc = Json::object();
    doc["log"] = log_block(log_file);
    doc["inbounds"] = Json::array({mixed_inbound(INBOUND_TAG, port)});
    doc["outbounds"] = pool_outbounds(nodes, interval);
    doc["route"] = {{"final", POOL_TAG}};
    return doc;
}

Json tun_config(const std::vector<Node>& nodes, int port, const LogFile& log_file,
                const std::string& interval, const std::string& stack) {
    ServerSplit split = detail::split_servers(nodes);

    // The nodes' own servers (and the look-up of their names) stay outside the tunnel, which
    // would otherwise carry its own traffic into itself.
    Json dns_rules = Json::array();
    if (!split.domains.empty())
        dns_rules.push_back({{"domain", text_array(split.domains)}, {"server", LOCAL_DNS_TAG}});
    Json dns = Json::object();
    dns["servers"] =
        Json::array({remote_dns(),
                     {{"type", "udp"}, {"tag", LOCAL_DNS_TAG}, {"server", endpoints().dns_local}}});
    dns["rules"] = std::move(dns_rules);
    dns["final"] = REMOTE_DNS_TAG;
    dns["strategy"] = "prefer_ipv4";

    Json rules = Json::array();
    rules.push_back({{"action", "sniff"}});
    rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
    // What a program sends to the local port is carried as in proxy mode, local network
    // included: the health watch's probe uses that port and must cross the pool even when
    // the health target sits on the local network, or a dead pool would look alive.
    rules.push_back({{"inbound", Json::array({INBOUND_TAG})}, {"outbound", POOL_TAG}});
    rules.push_back({{"ip_is_private", true}, {"outbound", DIRECT_TAG}});
    if (!split.addresses.empty())
        rules.push_back({{"ip_cidr", text_array(split.addresses)}, {"outbound", DIRECT_TAG}});
    if (!split.domains.empty())
        rules.push_back({{"domain", text_array(split.domains)}, {"outbound", DIRECT_TAG}});

    Json route = Json::object();
    route["default_domain_resolver"] = {{"server", LOCAL_DNS_TAG}};
    route["rules"] = std::move(rules);
    route["final"] = POOL_TAG;
    route["auto_detect_interface"] = true;

    Json doc = Json::object();
    doc["log"] = log_block(log_file);
    doc["dns"] = std::move(dns);
    doc["inbounds"] = Json::array({tun_inbound(stack), mixed_inbound(INBOUND_TAG, port)});
    doc["outbounds"] = pool_outbounds(nodes, interval);
    doc["route"] = std::move(route);
    return doc;
}

Json blocking_config(int port, Mode mode, const LogFile& log_file) {
    bool tun = mode == Mode::tun;
    Json inbounds = Json::array();
    if (tun) inbounds.push_back(tun_inbound(DEFAULT_STACK));
    inbounds.push_back(mixed_inbound(INBOUND_TAG, port));

    // The last rule names every inbound of the document, in inbound order.
    Json inbound_tags = Json::array();
    for (const Json& inbound : inbounds) inbound_tags.push_back(inbound["tag"]);

    Json rules = Json::array();
    if (tun) {
        Json dns_ports = Json::array();
        for (int p : DNS_PORTS) dns_ports.push_back(p);
        rules.push_back({{"port", std::move(dns_ports)}, {"action", "reject"}});
        rules.push_back({{"ip_is_private", true}, {"outbound", DIRECT_TAG}});
    }
    rules.push_back({{"inbound", std::move(inbound_tags)}, {"action", "reject"}});

    Json route = Json::object();
    route["rules"] = std::move(rules);
    route["auto_detect_interface"] = tun;

    Json doc = Json::object();
    doc["log"] = log_block(log_file);
    doc["inbounds"] = std::move(inbounds);
    doc["outbounds"] = Json::array({direct_outbound()});
    doc["route"] = std::move(route);
    return doc;
}

Json connect_config(const std::vector<Node>& nodes, int port, Mode mode, const LogFile& log_file,
                    const std::string& interval, const Json& second_hop) {
    Json doc = mode == Mode::tun ? tun_config(nodes, port, log_file, interval, DEFAULT_STACK)
                                 : proxy_config(nodes, port, log_file, interval);
    if (!second_hop.is_null() && !second_hop.empty()) detail::add_second_hop(doc, second_hop);
    return doc;
}

Json& detail::add_second_hop(Json& config, const Json& endpoint) {
    auto tag = endpoint.find("tag");
    if (!endpoint.is_object() || tag == endpoint.end() || !tag->is_string())
        throw ArgumentError("second-hop endpoint without a tag");
    // The peer, when given by name, is looked up through the pool: asked directly, the name
    // would tell the local network where the tunnel goes (and in TUN mode it would leave in
    // clear to the local resolver).
    Json hop = endpoint;
    hop["domain_resolver"] = {{"server", POOL_DNS_TAG}};
    config["endpoints"] = Json::array({std::move(hop)});
    config["route"]["final"] = *tag;
    // Whatever the pool would carry goes through the hop instead.
    if (auto rules = config["route"].find("rules");
        rules != config["route"].end() && rules->is_array())
        for (Json& rule : *rules)
            if (rule.is_object() && rule.value("outbound", "") == POOL_TAG) rule["outbound"] = *tag;

    Json pool_dns = remote_dns();
    pool_dns["tag"] = POOL_DNS_TAG;
    auto dns = config.find("dns");
    if (dns == config.end() || !dns->is_object()) {
        // The WireGuard endpoint resolves every destination name itself, through the engine's
        // DNS: without servers of its own that is the computer's resolver, in clear. The names
        // go through the second hop instead; the nodes' own servers are still looked up by
        // the system, as without the hop (through the pool they could not be reached).
        Json remote = remote_dns();
        remote["detour"] = *tag;
        Json out = Json::object();
        out["servers"] = Json::array(
            {std::move(remote), std::move(pool_dns), {{"type", "local"}, {"tag", LOCAL_DNS_TAG}}});
        out["final"] = REMOTE_DNS_TAG;
        out["strategy"] = "prefer_ipv4";
        config["dns"] = std::move(out);
        config["route"]["default_domain_resolver"] = {{"server", LOCAL_DNS_TAG}};
        return config;
    }
    auto servers = dns->find("servers");
    if (servers == dns->end() || !servers->is_array()) return config;
    for (Json& server : *servers) {
        auto server_tag = server.find("tag");
        if (server.is_object() && server_tag != server.end() && *server_tag == REMOTE_DNS_TAG)
            server["detour"] = *tag;
    }
    servers->push_back(std::move(pool_dns));
    return config;
}

}  // namespace larkway::engine
