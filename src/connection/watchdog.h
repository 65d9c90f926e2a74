// Keeping the connection honest: verified connect (start a pool, send real traffic through the
// local port, try other pools until one carries it) and the health watch (probe the live
// connection every interval, move to fresh nodes when it stays dead or flickers, and block all
// traffic or fall back to a direct connection when no node works). Also the small probes both
// share with the background rescan.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/background.h"
#include "connection/connector.h"
#include "connection/second_hop.h"
#include "core/concurrency.h"
#include "core/models.h"
#include "testing/locations.h"

namespace larkway::connection {

inline constexpr const char* NO_NODE_CARRIES_TRAFFIC =
    "ни один узел не пропускает трафик — узлы в кеше устарели, пересканируй";

// "{country}: рабочих узлов нет — подключаю лучшие из других стран".
std::string country_unavailable_message(const std::string& code);

struct PoolChoice {
    std::vector<Result> pool;
    bool left_country = false;  // a country was given and the pool came from all countries
};

// The best `size` results of the country (or of all countries when it has none), leaving out
// the endpoints to skip and, when UDP is needed, results whose UDP check failed.
PoolChoice pick_pool(std::size_t size, const std::vector<std::string>& prefer,
                     const std::vector<std::string>& exclude, const std::string& country,
                     const std::vector<std::string>& skip = {},
                     const std::optional<std::vector<Result>>& results = std::nullopt,
                     bool need_udp = false);

// Whether the health URL answers 200 or 204 through the local proxy on `port`.
bool proxy_alive(int port, double timeout = 8.0);

// The exit address the CDN's trace sees through the local proxy; "" on any failure.
std::string exit_ip(int port, double timeout = 10.0);

// Whether traffic leaves through the second tunnel: the exit address is known and is neither
// a pool node's own exit nor a pool node's host.
bool via_second_hop(int port, const std::vector<Result>& pool);

// How the steady-traffic test probes: `checks` probes, `gap` seconds before each but the
// first, each with `timeout`.
struct StableProbe {
    int checks = 2;
    double gap = 4.0;
    double timeout = 12.0;
};
bool traffic_stable(int port, const StableProbe& probe = {});

struct VerifiedConnectOptions {
    std::size_t pool_size = 8;
    std::vector<std::string> prefer, exclude;
    int port = DEFAULT_PORT;
    std::string mode = "proxy";
    bool system_proxy = true;
    int attempts = 3;
    EventCb on_event;
    std::string country = testing::AUTO;
    std::optional<second_hop::Profile> second_hop;
    StableProbe probe;
};

// Connects through pools of the best cached nodes until one carries steady traffic, and
// returns its session record. ConnectionError NO_NODE_CARRIES_TRAFFIC when none does (the
// connection is then stopped and the system proxy restored); the connector's, the engine's
// and the re-check's errors pass through.
Json connect_verified(const VerifiedConnectOptions& options, const Connector& connector = Connector());

// The health watch: one per application, on a thread of its own.
class HealthWatch {
  public:
    static constexpr std::size_t WINDOW = 5;
    static constexpr std::size_t BAD_IN_WINDOW = 3;

    struct Options {
        double interval_s = 20;
        int failures_before_action = 2;
        std::size_t top = 5;
        std::vector<std::string> prefer, exclude;
        EventCb on_event;
        std::string country = testing::AUTO;
        bool kill_switch = true;
        // Probe timing: one probe, the pause before the second one, and the steady-traffic
        // test of a recovery.
        double probe_timeout_s = 8.0;
        double second_probe_after_s = 3.0;
        StableProbe stable;
    };

    explicit HealthWatch(Options options, Connector connector = Connector());
    ~HealthWatch();
    HealthWatch(const HealthWatch&) = delete;
    HealthWatch& operator=(const HealthWatch&) = delete;

    bool running() const;
    void start();
    void stop();

    // One check; true when the connection is healthy or there is none.
    bool check_once();

    // Kept current by the controller while the loop runs.
    void set_country(const std::string& code);
    void set_kill_switch(bool on);
    void set_second_hop(std::optional<second_hop::Profile> profile);

  private:
    void loop();
    void send(const std::string& kind, const std::string& message) const;
    void recover(const Json& status);
    void block(const Json& status, int port, const std::string& mode, bool system_proxy);
    std::string country() const;
    std::optional<second_hop::Profile> second_hop() const;

    Options options_;
    Connector connector_;
    mutable std::mutex settings_mutex_;  // country and second hop, replaced whole
    std::optional<second_hop::Profile> second_hop_;
    std::atomic<bool> kill_switch_;
    int consecutive_failures_ = 0;
    std::deque<bool> history_;  // true: the check passed
    // After a failed recovery from a blocking session, "blocked" is announced once per outage.
    bool block_announced_ = false;
    Event stop_;
    BackgroundLoop loop_;
};

}  // namespace larkway::connection
