// The Windows proxy setting: the per-user WinINet values under HKEY_CURRENT_USER (the manual
// proxy, the setup script's address and the connection blob that holds the "automatically
// detect settings" flag), behind a store seam so that reading, writing and the target rules are
// tested anywhere with a fake store; the real store (and the notification that makes programs see
// the change) is in sysproxy_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace larkway::connection::sysproxy::registry {

inline constexpr const char* KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The binary values of the dial-up and LAN connections, under KEY.
inline constexpr const char* CONNECTIONS_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
// The LAN connection's whole setting; WinINet reads the automatic parts from it.
inline constexpr const char* CONNECTION_BLOB = "DefaultConnectionSettings";
// The setup script's address (a PAC file) is in charge while this value is there.
inline constexpr const char* SCRIPT_URL = "AutoConfigURL";

std::string default_bypass();

// The values; a missing key or value reads as nothing. Writes throw IoError.
class Store {
  public:
    virtual ~Store() = default;
    virtual std::optional<std::uint32_t> get_dword(const std::string& name) = 0;
    virtual std::optional<std::string> get_text(const std::string& name) = 0;
    virtual void set_dword(const std::string& name, std::uint32_t value) = 0;
    virtual void set_text(const std::string& name, const std::string& value) = 0;
    // Deletes the value; one that is not there is no error.
    virtual void remove(const std::string& name) = 0;
    // A binary value under CONNECTIONS_KEY, as its bytes.
    virtual std::optional<std::string> get_binary(const std::string& name) = 0;
    virtual void set_binary(const std::string& name, const std::string& bytes) = 0;
    // Tells the system the setting changed (InternetSetOptionW, twice); results ignored.
    virtual void notify() = 0;
};

// The local port a ProxyServer text names ("127.0.0.1:12080", "http=127.0.0.1:12080;https=…",
// "[::1]:8080"); nothing when no part is a local host with a port of digits.
std::optional<int> local_target_of(const std::string& proxy_server);

// The connection blob: a version, a counter the system raises at every change, the flags
// (below), then three texts each after its length (the manual proxy, its bypass list, the
// setup script's address) and what the system keeps after them (detection results), all
// little-endian 32-bit numbers.
inline constexpr std::uint32_t FLAG_DIRECT = 0x01, FLAG_PROXY = 0x02, FLAG_SCRIPT = 0x04,
                               FLAG_DETECT = 0x08;
struct ConnectionBlob {
    std::uint32_t version = 0, counter = 0, flags = 0;
    std::string proxy, bypass, script, rest;
};
// Nothing when the bytes are not such a blob (too short, a length past the end).
std::optional<ConnectionBlob> parse_blob(const std::string& bytes);
std::string blob_bytes(const ConnectionBlob& blob);
// The blob for a connection through `server`: the manual proxy with `bypass`, the setup script
// and automatic detection off, the counter one up; the script's address and the rest kept.
// Bytes that do not read as a blob get only their flags changed (and the counter, when there).
std::string blob_through(const std::string& bytes, const std::string& server,
                         const std::string& bypass);

// The three manual values (a missing one as 0 or ""), the setup script's address and the
// connection blob (as hex digits), and under "absent" the names of those that were not there
// at all: restore deletes them again rather than leaving values the user never had.
Json snapshot(Store& store);
std::optional<int> local_target(Store& store);
// Points the manual proxy at host:port and turns the automatic parts off (the setup script's
// value deleted, the blob's script and detection flags cleared); a missing blob stays missing.
Json enable(Store& store, const std::string& host, int port, const std::string& bypass);
// Writes the snapshot back: the manual values, and the automatic parts exactly as they were
// (the blob byte for byte) unless the user turned one of them on again since enable, which then
// stays as they set it. A snapshot without the automatic parts (stored by an older version)
// leaves them alone.
void restore(Store& store, const Json& previous);
// The snapshot with the automatic parts the user turned on since enable (see sysproxy::carry).
Json carry(Store& store, const Json& previous);

}  // namespace larkway::connection::sysproxy::registry
