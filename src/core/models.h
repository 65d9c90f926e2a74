// The two records that carry a node through the system: a Node (one candidate, already an
// engine outbound) and a Result (the outcome of checking one node).
#pragma once

#include <optional>
#include <string>

#include "core/json_text.h"

namespace larkway {

inline constexpr const char* PROTECTION_OK = "ok";
inline constexpr const char* PROTECTION_UNVERIFIED = "unverified";
inline constexpr const char* PROTECTION_NONE = "none";

struct Node {
    std::string protocol;  // vmess, vless, trojan, shadowsocks, hysteria2
    std::string server;    // IPv6 without brackets
    int port = 0;
    std::string name;
    Json outbound = Json::object();  // the engine outbound, without "tag"
    std::string source;              // URL of the list it came from

    // 16 hex digits of the SHA-1 of the outbound's canonical text (tag left out).
    std::string key() const;
    std::string endpoint() const;  // server:port, no brackets
    std::string security() const;  // none, tls, reality
    std::string protection() const;
    std::string transport() const;  // the transport block's type, "tcp" without one
    Json tagged(const std::string& tag) const;

    // The six fields as an object (protocol, server, port, name, outbound, source).
    Json to_dict() const;
};

// Security and protection of an outbound, shared by nodes and rebuilt results.
std::string outbound_security(const Json& outbound);
std::string outbound_protection(const std::string& protocol, const Json& outbound);

// Why a check failed, as the code that made the result knew it. Code that tells failures apart
// asks this; `error` stays the text that is stored and shown. Not stored: a result read back
// from the cache has `unknown`.
enum class Failure {
    none,            // alive, or not told
    unreachable,     // the latency probes found nothing (the error names their failure)
    dropped,         // answered, then died after the hold: the pattern of DPI throttling
    refused_config,  // the engine refused the node's outbound or would not start with it
    broken,          // an unexpected error inside the check
    unknown,         // read from the cache
};

struct Result {
    std::string key;
    std::string name;
    std::string protocol;
    std::string endpoint;
    std::string source;
    bool alive = false;
    bool stable = false;
    std::string security;
    std::string transport;
    std::string error;
    std::optional<double> latency_ms;
    std::string exit_ip;
    std::string country;
    std::optional<double> speed_mbps;
    double score = 0.0;
    double checked_at = 0.0;
    std::optional<bool> local_ok;
    std::optional<bool> ports_ok;
    std::optional<bool> udp_ok;
    Json node = Json::object();
    Failure failure = Failure::none;

    Json to_dict() const;
    // Throws ArgumentError when key, name, protocol or endpoint is missing or not text.
    static Result from_dict(const Json& map);
    Node as_node() const;
    std::string protection() const;
};

}  // namespace larkway
