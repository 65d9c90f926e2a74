// The macOS proxy setting through /usr/sbin/networksetup, behind the command-runner seam so
// that its rules (which services count, how answers read, what restore writes back) are
// tested anywhere with a fake tool. The setting exists per network service and is changed on
// every enabled service at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "engine/process.h"

namespace larkway::connection::sysproxy::networksetup {

inline constexpr const char* TOOL = "/usr/sbin/networksetup";
inline constexpr double TIMEOUT_S = 10.0;

// localhost, 127.0.0.1, ::1, *.local, link-local and the private networks.
Json default_bypass();

class NetworkSetup {
  public:
    explicit NetworkSetup(engine::CommandRunner runner) : runner_(std::move(runner)) {}

    // Enabled services in the system's order (the tool's first line and "*" services dropped).
    std::vector<std::string> services();
    // {"enabled", "server", "port"} of the web ("webproxy") or secure ("securewebproxy") proxy.
    Json read_proxy(const std::string& service, const std::string& word);
    std::vector<std::string> bypass(const std::string& service);
    // {"url", "enabled"} of the automatic proxy (a PAC file's address; "" when none).
    Json read_auto_proxy(const std::string& service);
    // Whether the proxy is discovered on the network (WPAD).
    bool read_discovery(const std::string& service);

    Json snapshot();
    std::optional<int> local_target();
    // Points the web and secure proxies of every enabled service here and turns the automatic
    // proxy and proxy discovery off where they were on (either would stay in charge).
    Json enable(const std::string& host, int port, const Json& bypass_list);
    // Puts every service back as saved; an automatic setting the user turned on again while
    // connected stays as they set it, and a snapshot without the automatic parts (an older
    // version's) leaves them alone.
    void restore(const Json& previous);
    // The snapshot with the automatic proxy or discovery the user turned on since enable.
    Json carry(const Json& previous);

  private:
    // The tool's output; IoError "networksetup {first argument}: {error text}" on failure.
    std::string run(const std::vector<std::string>& args);
    void set_bypass(const std::string& service, const std::vector<std::string>& entries);
    void restore_automatic(const std::string& service, const Json& entry);

    engine::CommandRunner runner_;
};

}  // namespace larkway::connection::sysproxy::networksetup
