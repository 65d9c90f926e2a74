// The second hop: a WireGuard tunnel to a trusted server that runs inside the connection, so
// a free node sees only an encrypted stream and sites see the second server's address. Holds
// the user's one WireGuard profile (from a .conf file or a Cloudflare WARP registration) in
// second_hop.json and turns it into the engine's WireGuard endpoint.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace larkway::connection::second_hop {

inline constexpr const char* KIND_IMPORT = "import";
inline constexpr const char* KIND_WARP = "warp";
inline constexpr const char* TAG = "hop2";
inline constexpr const char* USER_AGENT = "larkway/0.2";
inline constexpr const char* WARP_REGISTRATION_PATH = "/v0a5641/reg";
inline constexpr int WARP_PORT = 2408;
inline constexpr double REQUEST_TIMEOUT_S = 20.0;
inline constexpr int DEFAULT_MTU = 1280;
inline constexpr double KEYPAIR_TIMEOUT_S = 10.0;

struct Profile {
    std::string kind;
    std::string label;
    std::string private_key;
    std::vector<std::string> addresses;  // each with its prefix: 10.2.0.2/32
    std::string peer_public_key;
    std::string peer_host;  // without brackets
    int peer_port = 0;
    std::string pre_shared_key;
    std::vector<int> reserved;
    int mtu = DEFAULT_MTU;

    bool operator==(const Profile&) const = default;

    // The engine's WireGuard endpoint, its traffic carried by the `detour` outbound.
    Json endpoint(const std::string& detour) const;
    // The fields in order, as the profile file holds them.
    Json to_json() const;
    // A profile from the file's object; absent when a required field is missing, a field has
    // the wrong type, or the object has a field a profile does not.
    static std::optional<Profile> from_json(const Json& object);
};

// A WireGuard configuration file's text as a profile of kind "import". SecondHopError with a
// text for the user when it is not a usable configuration (text that is not UTF-8 included).
Profile parse_conf(std::string_view text, const std::string& label);

// Reads the file (UTF-8, a byte-order mark skipped), parses it with the file's name as label,
// saves and returns the profile. File errors pass through as IoError.
Profile import_conf(const std::filesystem::path& path);

// Registers with Cloudflare WARP (the endpoints record's warp_api), the engine at `exe` making
// the key pair; saves and returns the profile. SecondHopError on every failure.
Profile register_warp(const std::filesystem::path& exe);

// A profile of kind "warp" from a registration answer.
Profile warp_profile(const std::string& private_key, const Json& response);

void save(const Profile& profile);
// The stored profile; absent when there is none or the file is damaged.
std::optional<Profile> load();
void forget();

namespace detail {

// An interface address in prefix form: "10.2.0.2" → "10.2.0.2/32", "fd00::2" → "fd00::2/128",
// "10.2.0.2/24" stays. Absent when it is not an IP address with a usable prefix.
std::optional<std::string> address_with_prefix(std::string_view text);

struct HostPort {
    std::string host;
    int port = 0;
};
// "host:port" or "[v6]:port"; SecondHopError "непонятный Endpoint: '…'".
HostPort split_endpoint(const std::string& value);

// The key pair from the engine's `generate wg-keypair` output; SecondHopError without one.
std::pair<std::string, std::string> keypair_of(const std::string& output);

// The registration request's body, fields in order, `tos` at the given time.
Json registration_body(const std::string& public_key, double unix_time);

// "2026-12-15T16:48:41.123456+00:00" (fraction only when non-zero).
std::string iso_utc(double unix_time);

}  // namespace detail
}  // namespace larkway::connection::second_hop
