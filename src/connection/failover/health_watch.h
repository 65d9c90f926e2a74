// The health watch: probe the live connection every interval, move to fresh nodes when it
// stays dead or flickers, and block all traffic or fall back to a direct connection when no
// node works. Between checks it reads the engine's log: a burst of failed connections of the
// user's own traffic brings the next check forward.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/connector.h"
#include "connection/failover/background_loop.h"
#include "connection/failover/events.h"
#include "connection/failover/failed_connections.h"
#include "connection/failover/health_state.h"
#include "connection/failover/probes.h"
#include "connection/failover/switch_pool.h"
#include "connection/second_hop.h"
#include "core/mode.h"
#include "core/models.h"
#include "probing/locations.h"

namespace larkway::connection {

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
        // The country and second hop, shared with the background rescans and kept current by
        // the controller; none: the watch's own, starting from `country`.
        std::shared_ptr<PoolPreferences> preferences;
        std::string country = probing::AUTO;
        bool kill_switch = true;
        // Probe timing: one probe, the pause before the second one, and the steady-traffic
        // test of a recovery.
        double probe_timeout_s = 8.0;
        double second_probe_after_s = 3.0;
        StableProbe stable;
        // The passive sign: the engine's log (none: the app folder's), how often it is read
        // while the watch waits, and how many failed connections within how long bring the
        // next check forward.
        std::optional<std::filesystem::path> engine_log;
        double log_read_every_s = 0.5;
        FailureBurst::Rules burst;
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

    // Kept current by the controller while the loop runs (the shared preferences).
    void set_country(const std::string& code);
    void set_kill_switch(bool on);
    void set_second_hop(std::optional<second_hop::Profile> profile);

    // Where the decision stands (the loop thread's, or a test's calling check_once).
    HealthState state() const { return machine_.state(); }
    // The endpoints that failed in this run and have not been re-tested since (tests).
    std::vector<std::string> failed_endpoints() const;

  private:
    void loop();
    // Waits up to `seconds` for a wake-up, a stop, or a burst of failed connections in the
    // engine's log.
    void wait(double seconds);
    void send(FailoverEvent event) const;
    RecoveryOutcome recover(const Status& status);
    void recovery_ended(RecoveryOutcome outcome);
    RecoveryOutcome block(int port, Mode mode, bool system_proxy);
    void mark_failed(const std::vector<std::string>& endpoints);
    // The endpoints a recovery must not try: the session's own and those that failed and were
    // not re-tested since (the cache's check times tell); forgets the re-tested ones.
    std::vector<std::string> skipped(const std::vector<Result>& cache,
                                     const std::vector<std::string>& current);
    void exhausted();

    Options options_;
    Connector connector_;
    std::shared_ptr<PoolPreferences> preferences_;
    std::atomic<bool> kill_switch_;
    // The loop's own state (the loop thread, or a test calling check_once).
    HealthMachine machine_;
    std::pair<int, double> session_seen_{0, 0.0};  // (pid, started_at) the counts belong to
    EngineLogReader engine_log_;
    FailureBurst burst_;
    mutable std::mutex failed_mutex_;
    std::map<std::string, double> failed_;  // endpoint → when it failed
    BackgroundLoop loop_;
};

}  // namespace larkway::connection
