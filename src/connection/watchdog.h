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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "connection/background.h"
#include "connection/connector.h"
#include "connection/second_hop.h"
#include "core/concurrency.h"
#include "core/errors.h"
#include "core/mode.h"
#include "core/models.h"
#include "probing/locations.h"

namespace larkway::connection {

inline constexpr const char* NO_NODE_CARRIES_TRAFFIC =
    "ни один узел не пропускает трафик — узлы в кеше устарели, пересканируй";
inline constexpr const char* BLOCKED_MESSAGE =
    "VPN не отвечает — интернет перекрыт, чтобы не выдать настоящий IP. Ищу живые узлы; "
    "можно нажать «Обновить узлы» или отключить VPN";

// No pool carried traffic. `blocked`: the kill switch then took the port (the connection was
// protected before), instead of the connection being removed.
class NoWorkingPool : public ConnectionError {
  public:
    explicit NoWorkingPool(bool blocked)
        : ConnectionError(NO_NODE_CARRIES_TRAFFIC), blocked_(blocked) {}
    // Every pool started, but the second hop never stood through any of them: the nodes are
    // not to blame (a rescan would not help), the hop's server is; `message` names it.
    NoWorkingPool(bool blocked, const std::string& message)
        : ConnectionError(message), blocked_(blocked), second_hop_down_(true) {}
    bool blocked() const { return blocked_; }
    bool second_hop_down() const { return second_hop_down_; }

  private:
    bool blocked_;
    bool second_hop_down_ = false;
};

// "второй туннель не поднялся: WireGuard-сервер {host:port} не ответил за {s} с ни через один
// пул — проверь этот сервер или отключи второй туннель".
std::string second_hop_down_message(const std::string& server, double seconds);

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
bool proxy_alive(int port, double timeout = 8.0, const std::stop_token& stop = {});

// The exit address the CDN's trace sees through the local proxy; "" on any failure.
std::string exit_ip(int port, double timeout = 10.0, const std::stop_token& stop = {});

// Whether traffic leaves through the second tunnel: the exit address is known and is neither
// a pool node's own exit nor a pool node's host.
bool via_second_hop(int port, const std::vector<Result>& pool, const std::stop_token& stop = {});

// How the steady-traffic test probes: `checks` probes, `gap` seconds before each but the
// first, each with `timeout`.
struct StableProbe {
    int checks = 2;
    double gap = 4.0;
    double timeout = 12.0;
};
// A stop request ends it at once with false.
bool traffic_stable(int port, const StableProbe& probe = {}, const std::stop_token& stop = {});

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

// The health watch: one per application, on a thread of its own.
class HealthWatch {
  public:
    static constexpr std::size_t WINDOW = 5;
    static constexpr std::size_t BAD_IN_WINDOW = 3;

    // No untried candidate left: a quick re-test is asked for at once in a new outage (nodes
    // the last one found dead may live again), then at most this often while it lasts.
    static constexpr double RETEST_EVERY_S = 60;

    struct Options {
        double interval_s = 20;
        // After a failed check the next one comes this soon: a dead pool is acted on within
        // seconds of the failure being seen, not a whole interval later.
        double retry_after_s = 5;
        int failures_before_action = 2;
        std::size_t top = 5;
        std::vector<std::string> prefer, exclude;
        EventCb on_event;
        std::string country = probing::AUTO;
        bool kill_switch = true;
        // Probe timing: one probe, the pause before the second one, and the steady-traffic
        // test of a recovery.
        double probe_timeout_s = 8.0;
        double second_probe_after_s = 3.0;
        StableProbe stable;
        // Every candidate has failed (or the cache is empty): the controller starts a quick
        // re-test of the cache; check_soon() once it is done.
        std::function<void()> on_exhausted;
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
    // Runs the next check at once (the cache was refreshed, say) instead of at its time.
    void check_soon();
    // Asks the loop to end without waiting for it (stop() waits).
    void request_stop();

    // Kept current by the controller while the loop runs.
    void set_country(const std::string& code);
    void set_kill_switch(bool on);
    void set_second_hop(std::optional<second_hop::Profile> profile);

    // The endpoints that failed in this run and have not been re-tested since (tests).
    std::vector<std::string> failed_endpoints() const;

  private:
    void loop();
    void send(WatchEvent kind, const std::string& message) const;
    void recover(const Status& status);
    void block(int port, Mode mode, bool system_proxy);
    void mark_failed(const std::vector<std::string>& endpoints);
    // The endpoints a recovery must not try: the session's own and those that failed and were
    // not re-tested since (the cache's check times tell); forgets the re-tested ones.
    std::vector<std::string> skipped(const std::vector<Result>& cache,
                                     const std::vector<std::string>& current);
    void exhausted();
    std::string country() const;
    std::optional<second_hop::Profile> second_hop() const;

    Options options_;
    Connector connector_;
    mutable std::mutex settings_mutex_;  // country and second hop, replaced whole
    std::optional<second_hop::Profile> second_hop_;
    std::atomic<bool> kill_switch_;
    // The loop's own state (the loop thread, or a test calling check_once).
    int consecutive_failures_ = 0;
    std::deque<bool> history_;                     // true: the check passed
    std::pair<int, double> session_seen_{0, 0.0};  // (pid, started_at) the counts belong to
    // After a failed recovery from a blocking session, "blocked" is announced once per outage.
    bool block_announced_ = false;
    double retest_asked_at_ = -1e18;
    bool passed_since_retest_ = true;  // traffic passed since the last re-test was asked
    mutable std::mutex failed_mutex_;
    std::map<std::string, double> failed_;  // endpoint → when it failed
    std::stop_source stop_;                 // a new one for each start
    Event wake_;
    BackgroundLoop loop_;
};

}  // namespace larkway::connection
