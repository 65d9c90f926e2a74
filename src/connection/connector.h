// The user's connection: one long-lived engine running a connection document (or the
// blocking one, the kill switch) on a local port, plus, in proxy mode, the system proxy
// pointed at that port. The session record run/session.json is the only truth about it:
// nothing is kept in memory, so every thread and process (the window, the tray, the health
// watch, the CLI) sees and can undo the same connection. Also finds what a killed engine
// leaves behind: a system proxy aimed at a dead port, and engines whose owner is gone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/mode.h"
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
    Mode mode = Mode::proxy;
    bool set_system_proxy = true;
    // A WireGuard endpoint object for a second hop; null for none (ignored when blocking).
    Json second_hop = nullptr;
    // Asked to stop while the new engine starts: it is ended again (Cancelled).
    std::stop_token stop = {};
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
    // Linux without administrator rights: whole-traffic engines start through polkit (the
    // user is asked at each start), and is_admin answers whether that is possible.
    bool elevate_tun = false;
    // Why whole-traffic mode is not offered here ("" when it is).
    std::string tun_unavailable = {};
};
ConnectorSystem real_system();

// A pool node as the session record describes it.
struct SessionNode {
    std::string name, endpoint, protocol;
    bool operator==(const SessionNode&) const = default;
};

// The session record, run/session.json: what the connection is and what it did.
struct Session {
    int pid = 0;  // 0 while no engine runs for it (a replacement under way or failed)
    int port = DEFAULT_PORT;
    Mode mode = Mode::proxy;  // a stored text that names no mode reads as proxy
    double started_at = 0.0;
    std::vector<SessionNode> nodes;  // empty for a blocking session
    bool blocking = false;
    bool system_proxy = false;      // the system proxy points at this session's port
    Json previous_proxy = nullptr;  // the user's own setting, to be written back
    bool second_hop = false;

    // The record's fields in their order; "second_hop" only when true.
    Json to_json() const;
    // A record as read from the file: a field that is missing or of the wrong kind takes its
    // default, so a damaged file still names what it can.
    static Session from_json(const Json& record);

    std::vector<std::string> endpoints() const;
    // A proxy-mode session that leaves the system proxy alone: the browser extension's.
    bool browser_only() const { return mode == Mode::proxy && !system_proxy; }
    // The same engine started at the same moment.
    bool same_as(const Session& other) const {
        return pid == other.pid && started_at == other.started_at;
    }
    bool operator==(const Session&) const = default;
};

// The connection as the connector sees it now.
struct Status {
    std::optional<Session> session;
    bool running = false;  // the session's engine lives and its port answers
    // Without a session: the port of a system proxy this program set, where nothing listens.
    std::optional<int> orphaned_proxy;

    bool blocked() const { return running && session && session->blocking; }
    std::string proxy_url() const;
    // The status record: the session's fields plus "running" and "proxy_url", or
    // {"running": false, "orphaned_proxy": port or null} without a session.
    Json to_json() const;
    bool operator==(const Status&) const = default;
};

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
    // for TUN where the system has none; EngineMissing/EngineTampered (before anything
    // changed); EngineStartError when the engine does not open its port; IoError when the
    // system proxy cannot be changed (the engine is then ended again). A failure after the
    // previous engine went leaves its record in place with no engine (pid 0), so the user's
    // own proxy setting can still be given back.
    Session start(const std::vector<Node>& nodes, const ConnectOptions& options = {}) const;

    // Replaces the connection by the blocking document on the same port (and adapter).
    Session start_blocking(const ConnectOptions& options = {}) const;

    // Ends the session: engine ended, system proxy written back (unless kept), record
    // deleted. Without a record, a system proxy this program left on a dead local port gets
    // the user's own setting back. True when something was stopped or cleaned up.
    // PermissionError when the engine lives but cannot be ended; the record and the proxy stay
    // as they were.
    bool stop(bool keep_system_proxy = false) const;

    // Ends the session as stop() does and closes this connector and its copies for good:
    // every later start or start_blocking is Cancelled before anything changes. For quitting,
    // when work that did not end in time must not set the system proxy again behind the
    // setting just given back.
    bool close() const;

    Status status() const;
    // Whether the session's engine lives and its port answers: `status().running` for a record
    // already read (no file is read, no process started).
    bool alive(const Session& session) const;

    // The port of a system proxy this program pointed at this computer, where nothing listens
    // now and no session runs. A local proxy set by anyone else (the user's own proxy program,
    // another client, a debugger) is never an orphan, whether it answers or not.
    std::optional<int> orphaned_proxy_port() const;

    // Without a session: gives the user's own setting back from an orphaned proxy and returns
    // its port. With a session nothing is touched (that is the health watch's business).
    std::optional<int> release_orphaned_proxy() const;

    // Engines of this app folder's engine file whose owner is gone, in listing order.
    std::vector<int> stray_engines() const;
    StrayStop stop_stray_engines() const;

  private:
    Session launch(const Json& config, const std::vector<Node>& nodes, bool blocking,
                   const ConnectOptions& options) const;

    ConnectorSystem system_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

namespace detail {

// A path as this system compares file names: links resolved, and on Windows lower case with
// backslashes; "" for an empty path.
std::string comparable_path(const std::string& path);

// The session record's description of a pool node: name, endpoint, protocol.
SessionNode describe(const Node& node);

}  // namespace detail
}  // namespace larkway::connection
