// The engine's configuration documents, built in memory from nodes and a local port: the
// batch-test document, the two connection documents (proxy and TUN), the blocking document of
// the kill switch, and the insertion of a second hop. The builders touch no files and keep no
// state: every call returns a fresh object that the caller owns and may change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/mode.h"
#include "core/models.h"

namespace larkway::engine {

inline constexpr const char* TUN_ADDRESS = "172.19.0.1/30";
inline constexpr const char* TUN_ADDRESS6 = "fdfe:dcba:9876::1/126";
inline constexpr int TUN_MTU = 9000;
// Refused by the TUN blocking document, so no name look-up leaks past the kill switch.
inline constexpr int DNS_PORTS[] = {53, 853};

// How often the pool probes its members (engine duration text), and by how many
// milliseconds another member must be faster before the pool leaves the current one.
inline constexpr const char* DEFAULT_INTERVAL = "3m";
inline constexpr int POOL_TOLERANCE = 50;
inline constexpr const char* DEFAULT_STACK = "mixed";

// Tags that other modules meet in these documents.
inline constexpr const char* POOL_TAG = "auto";
inline constexpr const char* DIRECT_TAG = "direct";
inline constexpr const char* INBOUND_TAG = "in";
inline constexpr const char* TUN_INBOUND_TAG = "tun-in";
inline constexpr const char* REMOTE_DNS_TAG = "remote-dns";
inline constexpr const char* LOCAL_DNS_TAG = "local-dns";
// With a second hop: the remote DNS reached through the pool alone, for the hop's own peer.
inline constexpr const char* POOL_DNS_TAG = "pool-dns";

// DNS over HTTPS reached through the pool. Read-only: every document takes a copy of its own,
// which the second hop re-routes.
extern const Json REMOTE_DNS;
// A fresh copy of REMOTE_DNS asking the server of the endpoints record ("dns_remote").
Json remote_dns();

// The pool's probe URL: the same captive-portal check the node checks use (the endpoints
// record's "health").
std::string health_url();

using LogFile = std::optional<std::filesystem::path>;

// One engine process serving many checks: port i leads out through node i only.
// Throws ArgumentError when the port list does not hold exactly one port per node.
Json batch_test_config(const std::vector<Node>& nodes, const std::vector<int>& ports);

// One local mixed port, all traffic through the self-selecting pool of the nodes (best first).
Json proxy_config(const std::vector<Node>& nodes, int port, const LogFile& log_file = std::nullopt,
                  const std::string& interval = DEFAULT_INTERVAL);

// A virtual adapter takes all traffic of the computer; the local port stays for probing.
Json tun_config(const std::vector<Node>& nodes, int port, const LogFile& log_file = std::nullopt,
                const std::string& interval = DEFAULT_INTERVAL,
                const std::string& stack = DEFAULT_STACK);

// The kill switch: the same port (and in TUN mode the same adapter), every connection refused.
Json blocking_config(int port, Mode mode = Mode::proxy, const LogFile& log_file = std::nullopt);

// The connection document for a mode; a non-empty second-hop endpoint (null or an empty object
// means none) is inserted into it.
Json connect_config(const std::vector<Node>& nodes, int port, Mode mode = Mode::proxy,
                    const LogFile& log_file = std::nullopt,
                    const std::string& interval = DEFAULT_INTERVAL,
                    const Json& second_hop = nullptr);

// Sends all traffic of a connection document (and its remote DNS) through the WireGuard
// endpoint, which itself runs over the pool. Every name the hop carries is looked up through
// it (a proxy document gets a DNS section of its own for that), and the hop's own peer name
// through the pool. Changes `config` in place and returns it.
// Throws ArgumentError when the endpoint is not an object with a text "tag".
namespace detail {
Json& add_second_hop(Json& config, const Json& endpoint);
}  // namespace detail

// The node servers split for keeping the nodes' own traffic out of the tunnel: IP addresses
// as "/32" or "/128" prefixes, everything else (a bracketed IPv6 too) as domain names; each
// list without duplicates and sorted as text.
struct ServerSplit {
    std::vector<std::string> addresses;
    std::vector<std::string> domains;
};
namespace detail {
ServerSplit split_servers(const std::vector<Node>& nodes);
}  // namespace detail

}  // namespace larkway::engine
