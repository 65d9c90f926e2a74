// The verified connect: start a pool, send real traffic through the local port, try other
// pools until one carries it.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "connection/connector.h"
#include "connection/failover/events.h"
#include "connection/failover/probes.h"
#include "connection/second_hop.h"
#include "core/errors.h"
#include "core/mode.h"
#include "probing/locations.h"

namespace larkway::connection {

inline constexpr const char* NO_NODE_CARRIES_TRAFFIC =
    "ни один узел не пропускает трафик — узлы в кеше устарели, пересканируй";

// No pool carried traffic. `blocked`: the kill switch then took the port (the connection was
// protected before), instead of the connection being removed. `tried`: the nodes tried;
// `ran_out`: the attempts ended because no untried node was left.
class NoWorkingPool : public ConnectionError {
  public:
    explicit NoWorkingPool(bool blocked, std::size_t tried = 0, bool ran_out = false)
        : ConnectionError(NO_NODE_CARRIES_TRAFFIC),
          blocked_(blocked),
          tried_(tried),
          ran_out_(ran_out) {}
    // Every pool started, but the second hop never stood through any of them: the nodes are
    // not to blame (a rescan would not help), the hop's server is; `message` names it.
    NoWorkingPool(bool blocked, const std::string& message, std::size_t tried = 0)
        : ConnectionError(message), blocked_(blocked), tried_(tried), second_hop_down_(true) {}
    bool blocked() const { return blocked_; }
    std::size_t tried() const { return tried_; }
    bool ran_out() const { return ran_out_; }
    bool second_hop_down() const { return second_hop_down_; }

  private:
    bool blocked_;
    std::size_t tried_;
    bool ran_out_ = false;
    bool second_hop_down_ = false;
};

// "второй туннель не поднялся: WireGuard-сервер {host:port} не ответил за {s} с ни через один
// пул — проверь этот сервер или отключи второй туннель".
std::string second_hop_down_message(const std::string& server, double seconds);

struct VerifiedConnectOptions {
    std::size_t pool_size = 8;
    std::vector<std::string> prefer, exclude;
    int port = DEFAULT_PORT;
    Mode mode = Mode::proxy;
    bool system_proxy = true;
    int attempts = 3;
    EventCb on_event;
    std::string country = probing::AUTO;
    std::optional<second_hop::Profile> second_hop;
    StableProbe probe;
    // When no pool works: block the port (the kill switch holding a protected connection)
    // instead of removing the connection and letting traffic go direct.
    bool block_on_failure = false;
    // Asked to stop (quitting): the attempts end within about a second with Cancelled, and
    // what runs at that moment is left for the shut-down to end.
    std::stop_token stop;
};

// Connects through pools of the best cached nodes until one carries steady traffic, and
// returns its session record. NoWorkingPool when none does: the connection is then removed
// and the system proxy restored, or with `block_on_failure` the blocking session takes the
// port. The connector's, the engine's and the re-check's errors pass through.
Session connect_verified(const VerifiedConnectOptions& options,
                         const Connector& connector = Connector());

}  // namespace larkway::connection
