// The operating system's proxy setting: point it at the engine's local port for a
// system-wide connection, put back exactly what the user had on disconnect, and tell whether
// it points at a port on this computer (a proxy left behind by a killed engine). One
// implementation per system: GNOME's settings (Linux), networksetup (macOS), the WinINet
// registry values (Windows). A snapshot is each system's own JSON; only its restore reads it.
#pragma once

#include <optional>
#include <string>

#include "core/json_text.h"

namespace larkway::connection::sysproxy {

// The hosts that count as this computer.
inline constexpr const char* LOCAL_HOSTS[] = {"127.0.0.1", "localhost", "::1"};
bool is_local_host(const std::string& host);

// This system's bypass list for `enable`: this computer and the private networks.
Json default_bypass();

// The current setting as a snapshot.
Json snapshot();

// The port when the proxy is on and points at this computer; otherwise nothing.
std::optional<int> local_target();

// Turns the proxy on for host:port with the bypass list (default_bypass() when null) and
// returns the snapshot taken just before. Throws IoError when the setting cannot be changed
// (on Linux also when the desktop has no GNOME proxy settings: the message says what to do).
Json enable(const std::string& host, int port, const Json& bypass = nullptr);

// Writes back a snapshot; a null one simply turns the proxy off. Throws IoError.
void restore(const Json& previous);

// A snapshot taken before `enable`, with the automatic settings (a PAC file, discovery) the
// user turned on since then in place of the saved ones: what a reconnect carries over, so that
// the user's newer choice is what comes back at its end. The snapshot as it is when the setting
// cannot be read.
Json carry(const Json& previous);

}  // namespace larkway::connection::sysproxy
