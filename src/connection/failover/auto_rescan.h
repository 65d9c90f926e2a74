// Background rescans: with automatic updating on, the nodes are re-tested at a fixed interval
// (quick re-checks of the live ones, and every few runs a full scan that refills the cache),
// and a connection whose pool has mostly died is moved to the fresh best nodes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "connection/connector.h"
#include "connection/failover/background_loop.h"
#include "connection/failover/events.h"
#include "connection/failover/switch_pool.h"
#include "connection/second_hop.h"
#include "probing/tester.h"

namespace larkway::connection {

inline constexpr int DEFAULT_RESCAN_INTERVAL_S = 1800;
inline constexpr const char* DEFAULT_RESCAN_INTERVAL = "30m";

// "30m" → 1800, "2h" → 7200, "90s" → 90, "45" (minutes) → 2700, "1.5h" → 5400; at least 60.
// ArgumentError when the text holds no number.
int parse_interval(const std::string& text);

// The same, for a stored setting: an unusable text gives the default (30 minutes) and a
// warning in the log instead of an error, so a hand-edited settings file cannot stop the
// application.
int interval_or_default(const std::string& text);

class AutoRescan {
  public:
    struct Options {
        int interval_s = DEFAULT_RESCAN_INTERVAL_S;
        std::size_t top = 5;
        std::vector<std::string> prefer, exclude;
        int full_every = 4;  // every this-many-th run is full; 0: all runs are full
        EventCb on_event;    // scanning, done, reconnected, error
        // The country and second hop, shared with the health watch and kept current by the
        // controller; none: the rescan's own, starting from `country`.
        std::shared_ptr<PoolPreferences> preferences;
        std::string country = probing::AUTO;
        bool discover = false;
        probing::TestOptions test_options;  // the checks of each run's scan
    };

    explicit AutoRescan(Options options, Connector connector = Connector());
    ~AutoRescan();
    AutoRescan(const AutoRescan&) = delete;
    AutoRescan& operator=(const AutoRescan&) = delete;

    bool running() const;
    void start();
    void stop();
    // Asks the loop to end without waiting for it (stop() waits).
    void request_stop();
    // Starts a run at once instead of at the end of the wait (or right after the current run).
    void trigger_now();

    // One run; the pool chosen from its results (possibly empty). `quick` decides the kind of
    // run instead of the run count (the cache re-tested at once when every node failed).
    std::vector<Result> run_once(std::optional<bool> quick = std::nullopt);

    double last_run() const { return last_run_.load(); }
    int run_count() const { return run_count_.load(); }

    void set_country(const std::string& code);
    void set_discover(bool on);
    void set_second_hop(std::optional<second_hop::Profile> profile);

  private:
    void loop();
    void send(FailoverEvent event) const;
    void reconnect_if_needed(const std::vector<Result>& pool, const std::vector<Result>& results,
                             bool left_country);

    Options options_;
    Connector connector_;
    std::shared_ptr<PoolPreferences> preferences_;
    std::atomic<bool> discover_;
    std::atomic<int> run_count_{0};
    std::atomic<double> last_run_{0.0};
    BackgroundLoop loop_;
};

}  // namespace larkway::connection
