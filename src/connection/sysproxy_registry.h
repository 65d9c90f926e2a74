// The Windows proxy setting: the per-user WinINet values under HKEY_CURRENT_USER, behind a
// store seam so that reading, writing and the target rules are tested anywhere with a fake
// store; the real store (and the notification that makes programs see the change) is in
// sysproxy_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace larkway::connection::sysproxy::registry {

inline constexpr const char* KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string default_bypass();

// The three values; a missing key or value reads as nothing. Writes throw IoError.
class Store {
  public:
    virtual ~Store() = default;
    virtual std::optional<std::uint32_t> get_dword(const std::string& name) = 0;
    virtual std::optional<std::string> get_text(const std::string& name) = 0;
    virtual void set_dword(const std::string& name, std::uint32_t value) = 0;
    virtual void set_text(const std::string& name, const std::string& value) = 0;
    // Deletes the value; one that is not there is no error.
    virtual void remove(const std::string& name) = 0;
    // Tells the system the setting changed (InternetSetOptionW, twice); results ignored.
    virtual void notify() = 0;
};

// The local port a ProxyServer text names ("127.0.0.1:12080", "http=127.0.0.1:12080;https=…",
// "[::1]:8080"); nothing when no part is a local host with a port of digits.
std::optional<int> local_target_of(const std::string& proxy_server);

// The three values (a missing one as 0 or ""), and under "absent" the names of those that were
// not there at all: restore deletes them again rather than leaving values the user never had.
Json snapshot(Store& store);
std::optional<int> local_target(Store& store);
Json enable(Store& store, const std::string& host, int port, const std::string& bypass);
void restore(Store& store, const Json& previous);

}  // namespace larkway::connection::sysproxy::registry
