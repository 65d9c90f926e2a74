// The user's connection: one long-lived engine running a connection document (or the
// blocking one, the kill switch) on a local port, plus, in proxy mode, the system proxy
// pointed at that port. The session record run/session.json is the only truth about it:
// nothing is kept in memory, so every thread and process (the window, the tray, the health
// watch, the CLI) sees and can undo the same connection. Also finds what a killed engine
// leaves behind: a system proxy aimed at a dead port, and engines whose owner is gone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/models.h"

namespace larkway::connection {

// The connection's local mixed port; also announced to the browser extension.
inline constexpr int DEFAULT_PORT = 12080;
// How long a new engine has to open its port, and how often it is tried, seconds.
inline constexpr double PORT_WAIT_S = 6.0;
inline constexpr double PORT_PROBE_PAUSE_S = 0.1;
inline constexpr double PORT_PROBE_S = 0.5;

struct ConnectOptions {
    int port = DEFAULT_PORT;
    std::string mode = "proxy";  // or "tun"
    bool set_system_proxy = true;
    // A WireGuard endpoint object for a second hop; null for none (ignored when blocking).
    Json second_hop = nullptr;
};

// Engines that could not be ended (normally ones started with administrator rights).
struct StrayStop {
    int stopped = 0;
    std::vector<int> failed;
};

// Facts about this computer the connector consults (tests replace them), and whether the
// connection's engine ends with this process (the desktop application, `larkway run`) or
// outlives it (`larkway connect`, which leaves the connection up when it ends).
struct ConnectorSystem {
    bool tun_supported;
    std::function<bool()> is_admin;
    bool engine_ends_with_process = true;
};
ConnectorSystem real_system();

// Holds every change of the connection (start, start_blocking, stop) in order, between the
// threads of this process and between processes (the CLI beside the desktop application).
// Re-entrant within a thread, so a recovery can hold it across a stop and a start.
class ConnectionLock {
  public:
    ConnectionLock();
    ~ConnectionLock();
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;
};

class Connector {
  public:
    explicit Connector(ConnectorSystem system = real_system()) : system_(std::move(system)) {}

    // Connects through a pool of nodes given best first and returns the new session record.
    // ArgumentError for an empty list; PermissionError for TUN without rights; ArgumentError
    // for TUN where the system has none; EngineMissing/EngineTampered; EngineStartError when
    // the engine does not open its port; IoError when the system proxy cannot be changed (the
    // engine is then ended again).
    Json start(const std::vector<Node>& nodes, const ConnectOptions& options = {}) const;

    // Replaces the connection by the blocking document on the same port (and adapter).
    Json start_blocking(const ConnectOptions& options = {}) const;

    // Ends the session: engine ended, system proxy written back (unless kept), record
    // deleted. Without a record, a system proxy left on a dead local port is turned off.
    // True when something was stopped or cleaned up. PermissionError when the engine lives
    // but cannot be ended; the record and the proxy stay as they were.
    bool stop(bool keep_system_proxy = false) const;

    // Without a session: {"running": false, "orphaned_proxy": port or null}. With one: the
    // record's fields plus "running" and "proxy_url".
    Json status() const;

    // The port of a system proxy aimed at this computer where nothing listens.
    std::optional<int> orphaned_proxy_port() const;

    // Engines of this app folder's engine file whose owner is gone, in listing order.
    std::vector<int> stray_engines() const;
    StrayStop stop_stray_engines() const;

  private:
    Json launch(const Json& config, const std::vector<Node>& nodes, bool blocking,
                const ConnectOptions& options) const;

    ConnectorSystem system_;
};

namespace detail {

// A path as this system compares file names: links resolved, and on Windows lower case with
// backslashes; "" for an empty path.
std::string comparable_path(const std::string& path);

// The session record's description of a pool node: name, endpoint, protocol.
Json describe(const Node& node);

}  // namespace detail
}  // namespace larkway::connection
