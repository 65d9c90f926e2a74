// The application controller: the state and the decisions of the desktop application. The
// window, the tray, the browser extension's local API and the CLI's connection commands hold
// no logic of their own: they render `snapshot()` and call the operations here, so a click has
// the same effect wherever it is made. Owns the settings, the one-job-at-a-time runner, the
// health watch and the automatic rescan; reaches the user only through notifications.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/connector.h"
#include "connection/scheduler.h"
#include "connection/second_hop.h"
#include "connection/watchdog.h"
#include "core/concurrency.h"
#include "core/json_text.h"
#include "core/models.h"
#include "core/state.h"
#include "testing/pipeline.h"
#include "testing/tester.h"

namespace larkway::app {

// Flags of a relaunch of the desktop application.
inline constexpr const char* RESTARTED_FLAG = "--restarted";
inline constexpr const char* CONNECT_FLAG = "--connect";
// Least gap between two progress texts of a foreground scan, seconds.
inline constexpr double PROGRESS_INTERVAL_S = 1.0;

// "проверено {done} из {total}, живых {alive}": a scan's progress text.
std::string progress_text(std::size_t done, std::size_t total, std::size_t alive);

// What the controller asks of the computer beyond the app folder. The desktop application
// takes `real_app_system()`; the CLI and tests replace the parts that would act on the
// desktop (elevation, the file manager) or that take long for a test (the traffic probes).
struct AppSystem {
    connection::ConnectorSystem connector = connection::real_system();
    // The engine's local port: the one the browser extension is told about.
    int proxy_port = connection::DEFAULT_PORT;
    // Starts this program again elevated with these arguments; true when a process started.
    std::function<bool(const std::vector<std::string>&)> relaunch_as_admin;
    // Opens a folder in the file manager: given by the desktop front end; none for the CLI.
    std::function<void(const std::filesystem::path&)> open_folder;
    // The checks of a foreground scan.
    testing::TestOptions scan_options;
    // The verified connect's steady-traffic test.
    connection::StableProbe stable_probe;
    // Ends engines left without an owner; the connector's by default. (Tests stand in for an
    // engine started with administrator rights, which nothing here can refuse to end.)
    std::function<connection::StrayStop()> stop_stray_engines;
    // The health watch's probes and interval (seconds).
    double watch_interval_s = 20;
    double watch_probe_timeout_s = 8.0;
    double watch_second_probe_after_s = 3.0;
};
AppSystem real_app_system();

// Overrides of one connection made from the CLI (`larkway connect --country --port`).
struct ConnectRequest {
    std::optional<std::string> country;  // the `location` setting when absent
    std::optional<int> port;             // the controller's proxy port when absent
};

// Overrides of one foreground scan made from the CLI (`larkway scan --limit --hold`).
struct ScanRequest {
    int limit = testing::FOREGROUND_SCAN_LIMIT;
    bool allow_discovery = true;  // false: no discovery whatever the setting says
    std::optional<double> hold_s;
    // The number of nodes about to be tested, then every result after the controller has
    // counted it.
    testing::ReadyCb on_ready;
    testing::ProgressCb on_result;
};

class VpnApp {
  public:
    using NoteListener = std::function<void(const std::string&)>;
    using ChangeListener = std::function<void()>;

    explicit VpnApp(std::function<void()> exit_request, AppSystem system = real_app_system());
    ~VpnApp();
    VpnApp(const VpnApp&) = delete;
    VpnApp& operator=(const VpnApp&) = delete;

    // --- state and notifications ---

    // Front ends register while they are built, before any background thread starts.
    void on_notify(NoteListener listener);
    void on_change(ChangeListener listener);
    // The text becomes the last note with the next number; every notification listener runs,
    // then one change event.
    void notify(const std::string& text);
    void changed();

    std::string busy() const;
    // The last note and its number, read together.
    std::pair<std::string, long long> last_note() const;
    // A copy of the settings as the controller holds them.
    Json settings() const;
    // The tray hint has been shown once (saved as `hint_shown`).
    void mark_hint_shown();
    // The warning about a damaged settings file put aside at construction; "" for none.
    // `start` shows it as a notification.
    const std::string& settings_notice() const { return settings_notice_; }

    // The selected location code; empty for the automatic choice.
    std::string location() const;
    // The connector's status record, read afresh.
    Json session() const;
    // The cached results and their saved-at time, re-read when results.json changed.
    state::LoadedResults results();
    // Every cached result ranked for `country` (every country by default), without a cut-off.
    std::vector<Result> ranked(const std::string& country = testing::AUTO);
    // The record every front end draws from (keys in a fixed order).
    Json snapshot();
    // The same, built from a session record the caller has already read (`session()`).
    Json snapshot(const Json& status);
    // The status line of the tray's tooltip and menu.
    std::string title();
    // {"code", "name"} of the running pool's exit country; null when nothing runs.
    Json current_location(const Json& session);

    // --- background work ---

    // Starts `job` on a thread of its own unless another job runs ("Уже выполняется: …").
    void run_bg(const std::string& label, std::function<void()> job);
    // The same discipline on the calling thread (the CLI waits for its one job): false when
    // refused or when the job failed.
    bool run_now(const std::string& label, const std::function<void()>& job);
    // Waits for every job started so far to end (before the front ends go away).
    void wait_for_jobs();
    // Whether a job holds the job flag.
    bool job_running() const { return job_flag_.load(); }
    // The engine's local port of the connections this controller makes.
    int proxy_port() const { return system_.proxy_port; }
    // The automatic rescan, for a front end that asks for a run now (`trigger_now`).
    connection::AutoRescan& auto_rescan() { return *auto_; }

    bool engine_ready() const;
    bool ensure_engine();
    // The foreground scan: the alive results, with `busy` showing stage and progress.
    testing::ForegroundOutcome scan(const ScanRequest& request = {});
    void set_busy(const std::string& text);

    // Start-up repairs and the background services; run once on a thread of its own.
    void start(bool connect_now);
    // The health watch and, when asked, the automatic rescan (part of `start`; `larkway run`
    // starts only these).
    void start_watchers(bool auto_rescan);
    // Stops the watchers and the connection; false when the engine may not be ended.
    bool shutdown();

    // --- user actions ---

    // Left open (nullopt), the new connection takes the kind of the current session.
    void connect(std::optional<bool> browser_only = std::nullopt);
    void disconnect();
    void set_location(const std::string& code, std::optional<bool> browser_only = std::nullopt);
    void rescan();
    void set_mode(const std::string& mode);
    void toggle_auto();
    void toggle_autostart();
    void toggle_double_hop();
    void import_second_hop(const std::string& path);
    void register_warp();
    void forget_second_hop();
    void toggle_kill_switch();
    void toggle_discover();
    void toggle_connect_on_start();
    void build_report();
    void open_folder();
    bool is_browser_only() const;

    // The bodies of the connection and scan jobs, run inside a job (`run_bg`, `run_now`).
    // True when a connection is running at the end.
    bool connect_job(bool browser_only, const ConnectRequest& request = {});
    // True when something was disconnected.
    bool disconnect_job();
    // The finished scan; absent when the engine could not be installed.
    std::optional<testing::ForegroundOutcome> rescan_job(const ScanRequest& request = {});
    // The report's path; absent when it could not be written (the job fails then).
    std::filesystem::path report_job();

  private:
    struct Lists {
        std::vector<std::string> prefer, exclude;
    };
    Lists country_lists() const;
    std::string setting_text(const char* key) const;
    bool setting_flag(const char* key) const;
    std::size_t pool_size() const;
    // Changes one setting and saves (a read-modify-write of the file, so nothing another
    // process saved in between is lost).
    void save_setting(const std::string& key, const Json& value);
    void adopt_settings(Json saved);

    void run_claimed(const std::string& label, const std::function<void()>& job);
    void call_listeners_changed();
    void on_watch_event(const std::string& kind, const std::string& message);
    void on_rescan_event(const std::string& kind, const std::string& message);

    std::optional<connection::second_hop::Profile> active_second_hop() const;
    bool second_hop_skipped() const;
    void sync_second_hop();
    void reconnect_if_running();
    bool relaunch_as_admin(bool connect);
    bool stop_stray_engines();
    void bootstrap();
    // The verified connect's session record; absent when no pool carried traffic.
    std::optional<Json> connect_verified(const std::string& mode, bool set_system_proxy,
                                         const ConnectRequest& request);

    std::function<void()> exit_request_;
    AppSystem system_;
    connection::Connector connector_;

    mutable std::mutex settings_mutex_;  // the map, and every save of it
    Json settings_;
    std::string settings_notice_;

    mutable std::mutex state_mutex_;  // busy, the note and its number
    std::string busy_;
    std::string last_note_;
    long long note_id_ = 0;

    std::atomic<bool> job_flag_{false};
    std::vector<NoteListener> note_listeners_;
    std::vector<ChangeListener> change_listeners_;

    std::mutex results_mutex_;
    std::shared_ptr<const state::LoadedResults> results_;
    double results_mtime_ = -1;
    std::shared_ptr<const state::LoadedResults> cached_results();

    std::unique_ptr<connection::HealthWatch> watch_;
    std::unique_ptr<connection::AutoRescan> auto_;
    struct JobThread {
        Thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex jobs_mutex_;  // the job threads, joined once ended and at destruction
    std::vector<JobThread> jobs_;
};

}  // namespace larkway::app
