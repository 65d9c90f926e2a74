/*
 * Classifies engine outbounds by their TLS settings, identifies a node by a hash of its outbound,
 * and turns check results into JSON and back. Node::protection and Result::protection both end in
 * outbound_protection, so a node and a stored result are judged by the same rules.
 * Result::from_dict reads what Result::to_dict writes: it is strict about four text fields and
 * lenient about the rest. The nested node stays raw JSON until as_node or protection looks into
 * it, and those two check the field types themselves.
 */
#include "core/models.h"

#include <openssl/sha.h>

#include <cstdint>

#include "core/errors.h"

namespace larkway {
namespace {

// Returns a reference into `outbound`, so the result must not outlive it. The fallback is static
// for the same reason: a missing or non-object "tls" still yields an object that later lookups can
// search.
const Json& tls_block(const Json& outbound) {
    static const Json empty = Json::object();
    auto it = outbound.find("tls");
    return (it != outbound.end() && it->is_object()) ? *it : empty;
}

// Only a JSON boolean true counts; the number 1, the text "true" and a missing key all read as
// false.
bool is_true(const Json& block, const char* key) {
    auto it = block.find(key);
    return it != block.end() && it->is_boolean() && it->get<bool>();
}

std::string hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0xAF gives "a" (10), then "f" (15).
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reads a required-type field leniently: a missing key, a null or a value that cannot be converted
// leaves `field` as it was, so the defaults in the struct survive.
template <typename T>
void take(const Json& map, const char* key, T& field) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return;
    try {
        field = it->get<T>();
    } catch (const Json::exception&) {
        // A value of another type keeps the default: the cache is our own output.
    }
}

// Checks the JSON type before converting, so a value of the wrong kind leaves the optional empty
// instead of turning into a number or a flag. Null also means empty, which matches what
// optional_json writes.
template <typename T>
void take_optional(const Json& map, const char* key, std::optional<T>& field) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) field = it->get<bool>();
    } else {
        if (it->is_number()) field = it->get<T>();
    }
}

template <typename T>
Json optional_json(const std::optional<T>& v) {
    // An empty optional becomes null rather than a missing key, so "not measured" stays distinct
    // from false or 0 in the stored object.
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Reality is a block inside "tls" and counts only when the outer block is enabled too:
// reality.enabled under a disabled "tls" still gives "none".
std::string outbound_security(const Json& outbound) {
    const Json& tls = tls_block(outbound);
    if (!is_true(tls, "enabled")) return "none";
    auto reality = tls.find("reality");
    if (reality != tls.end() && reality->is_object() && is_true(*reality, "enabled"))
        return "reality";
    return "tls";
}

// Only vless is reported as unprotected without TLS; other protocols without it get "ok". With TLS
// on, "insecure" means unverified, except under reality: vless with enabled, insecure and
// reality.enabled all true is "ok", and without the reality block it is "unverified".
std::string outbound_protection(const std::string& protocol, const Json& outbound) {
    const Json& tls = tls_block(outbound);
    bool enabled = is_true(tls, "enabled");
    if (protocol == "vless" && !enabled) return PROTECTION_NONE;
    if (enabled && is_true(tls, "insecure") && outbound_security(outbound) != "reality")
        return PROTECTION_UNVERIFIED;
    return PROTECTION_OK;
}

std::string Node::key() const {
    Json copy = outbound;
    // The tag is dropped from a copy, so tagged() output and the stored outbound hash alike. Name
    // and source are not hashed either: the same outbound found in two lists gets one key.
    if (copy.is_object()) copy.erase("tag");
    std::string text = json_text::canonical(copy);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The digest is 20 bytes, or 40 hex digits; the first 16 digits keep its first 8 bytes.
    // Changing this length or the canonical text changes every key, and stored results would no
    // longer match their nodes.
    return hex(digest, SHA_DIGEST_LENGTH).substr(0, 16);
}

std::string Node::endpoint() const {
    return server + ":" + std::to_string(port);
}

std::string Node::security() const {
    return outbound_security(outbound);
}

std::string Node::protection() const {
    return outbound_protection(protocol, outbound);
}

std::string Node::transport() const {
    auto it = outbound.find("transport");
    if (it != outbound.end() && it->is_object()) {
        auto type = it->find("type");
        if (type != it->end() && type->is_string()) return type->get<std::string>();
    }
    return "tcp";
}

// Works on a copy, so `outbound` itself keeps no tag.
Json Node::tagged(const std::string& tag) const {
    Json copy = outbound;
    copy["tag"] = tag;
    return copy;
}

Json Node::to_dict() const {
    Json j = Json::object();
    j["protocol"] = protocol;
    j["server"] = server;
    j["port"] = port;
    j["name"] = name;
    j["outbound"] = outbound;
    j["source"] = source;
    return j;
}

Json Result::to_dict() const {
    Json j = Json::object();
    j["key"] = key;
    j["name"] = name;
    j["protocol"] = protocol;
    j["endpoint"] = endpoint;
    j["source"] = source;
    j["alive"] = alive;
    j["stable"] = stable;
    j["security"] = security;
    j["transport"] = transport;
    j["error"] = error;
    j["latency_ms"] = optional_json(latency_ms);
    j["exit_ip"] = exit_ip;
    j["country"] = country;
    j["speed_mbps"] = optional_json(speed_mbps);
    j["score"] = score;
    j["checked_at"] = checked_at;
    j["local_ok"] = optional_json(local_ok);
    j["ports_ok"] = optional_json(ports_ok);
    j["udp_ok"] = optional_json(udp_ok);
    // The node map is written with its six keys in their fixed order.
    Json n = Json::object();
    // A node that is not an object, or is empty, is written as {}. A key missing from the node is
    // left out here rather than filled with a default, and keys beyond the six are dropped.
    if (node.is_object() && !node.empty()) {
        for (const char* k : {"protocol", "server", "port", "name", "outbound", "source"}) {
            auto it = node.find(k);
            if (it != node.end()) n[k] = *it;
        }
    }
    j["node"] = n;
    return j;
}

Result Result::from_dict(const Json& map) {
    if (!map.is_object()) throw ArgumentError("результат не объект");
    Result r;
    r.failure = Failure::unknown;
    // Checked before take() because take() would silently keep an empty string for a missing or
    // mistyped field. Text that is present but empty passes.
    for (const char* k : {"key", "name", "protocol", "endpoint"}) {
        auto it = map.find(k);
        if (it == map.end() || !it->is_string())
            throw ArgumentError(std::string("в результате нет поля ") + k);
    }
    take(map, "key", r.key);
    take(map, "name", r.name);
    take(map, "protocol", r.protocol);
    take(map, "endpoint", r.endpoint);
    take(map, "source", r.source);
    take(map, "alive", r.alive);
    take(map, "stable", r.stable);
    take(map, "security", r.security);
    take(map, "transport", r.transport);
    take(map, "error", r.error);
    take_optional(map, "latency_ms", r.latency_ms);
    take(map, "exit_ip", r.exit_ip);
    take(map, "country", r.country);
    take_optional(map, "speed_mbps", r.speed_mbps);
    take(map, "score", r.score);
    take(map, "checked_at", r.checked_at);
    take_optional(map, "local_ok", r.local_ok);
    take_optional(map, "ports_ok", r.ports_ok);
    take_optional(map, "udp_ok", r.udp_ok);
    auto node = map.find("node");
    // Stored as it is, without looking at its fields; as_node() checks them when a Node is needed.
    // Anything but an object leaves the default empty one.
    if (node != map.end() && node->is_object()) r.node = *node;
    return r;
}

// Throws only when there is no node at all; damage inside the node gives empty fields instead.
Node Result::as_node() const {
    if (!node.is_object() || node.empty()) throw ArgumentError("в результате нет узла");
    // The cache can be damaged or edited by hand: a field of the wrong type or a port no
    // socket can have reads as empty (the callers skip such a node) instead of throwing a
    // type error or converting an out-of-range number.
    auto text = [&](const char* key) {
        auto it = node.find(key);
        return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Node n;
    n.protocol = text("protocol");
    n.server = text("server");
    auto port = node.find("port");
    if (port != node.end() && port->is_number_integer()) {
        // Read from a file a port is unsigned, built in memory it is signed.
        bool fits = port->is_number_unsigned()
                        ? port->get<std::uint64_t>() <= 65535
                        : port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() <= 65535;
        // The range is tested in the number's own signedness before narrowing to int. 443 is
        // taken; 70000, -1 and the fraction 443.5 leave the port at 0.
        if (fits) n.port = static_cast<int>(port->get<std::int64_t>());
    }
    n.name = text("name");
    auto ob = node.find("outbound");
    if (ob != node.end() && ob->is_object()) n.outbound = *ob;
    n.source = text("source");
    return n;
}

std::string Result::protection() const {
    // A result without a node has nothing to judge and counts as "ok", where as_node() would
    // throw.
    if (!node.is_object() || node.empty()) return PROTECTION_OK;
    // As as_node().protection() reads it, without copying the outbound: ranking asks this of
    // every cached result each time a front end draws the state.
    static const Json no_outbound = Json::object();
    auto protocol = node.find("protocol");
    auto outbound = node.find("outbound");
    // Both choices for the outbound are existing const objects, so the conditional yields a
    // reference; a temporary in either branch would force a copy. A vless node whose outbound is
    // missing is judged on the empty object and comes out as "none".
    return outbound_protection(
        protocol != node.end() && protocol->is_string() ? protocol->get_ref<const std::string&>()
                                                        : std::string(),
        outbound != node.end() && outbound->is_object() ? *outbound : no_outbound);
}

}  // namespace larkway
