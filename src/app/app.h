// The application controller: the state and the decisions of the application. The window, the
// tray, the browser extension's local API and the CLI hold no logic of their own: they post
// requests here and render the state it publishes, so a click has the same effect wherever it
// is made.
//
// Threads. One controller thread owns the controller's state (settings, busy texts, notes,
// the job, the watchers); every public request is posted to it and the caller returns at once.
// Long work (scans, connects, disconnects, reports, WARP) runs on a job thread of its own with
// a stop token and posts its outcome back. After each batch of changes the controller builds
// one AppState and publishes it: `state()` reads the latest without waiting, and the state
// listeners run on the controller thread (front ends carry GUI work to their own thread);
// they hear of a new state only when it differs from the one before.
//
// What the state is made of (the connection's status, the second-hop profile, the autostart
// flag, the ranked cache) is kept in memory and changes when jobs, watch events and user
// actions report back. The periodic look reads nothing and starts nothing: it asks whether
// the session's engine lives and its port answers, and looks at the session file's size and
// time (another process may connect), reading it only when it changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "connection/connector.h"
#include "connection/failover/auto_rescan.h"
#include "connection/failover/health_watch.h"
#include "connection/failover/verified_connect.h"
#include "connection/second_hop.h"
#include "core/concurrency.h"
#include "core/json_text.h"
#include "core/models.h"
#include "core/state.h"
#include "probing/pipeline.h"
#include "probing/tester.h"

namespace larkway::app {

class VpnApp;
namespace detail {
class CoreAccess;
}

// Flags of a relaunch of the desktop application.
inline constexpr const char* RESTARTED_FLAG = "--restarted";
inline constexpr const char* CONNECT_FLAG = "--connect";
// Whole-traffic mode on Linux asks for an administrator's password at each connection, and
// builds before it was offered there saved "tun" as a default they never applied: on Linux
// the mode counts only once the user chose it there, which this key of the settings file
// records.
inline constexpr const char* TUN_CHOSEN_KEY = "tun_chosen";
// The mode the controller works in for a settings map: "proxy" where TUN is unavailable, and
// on Linux where the user has not chosen it.
Mode effective_mode(const Json& settings, bool tun_supported);
// Least gap between two progress texts of a foreground scan, seconds.
inline constexpr double PROGRESS_INTERVAL_S = 1.0;
// How often the connection is looked at for the published state when nothing else happens
// (the default of AppSystem::refresh_s).
inline constexpr double REFRESH_S = 2.0;
// How long quitting waits for running work to stop before it goes on without it.
inline constexpr double CLOSE_WAIT_S = 3.0;

// "проверено {done} из {total}, живых {alive}": a scan's progress text.
std::string progress_text(std::size_t done, std::size_t total, std::size_t alive);

// What the controller asks of the computer beyond the app folder. The desktop application
// takes `real_app_system()` and adds what only it can do (the file manager); the CLI and
// tests replace the parts that would act on the desktop or that take long for a test.
struct AppSystem {
    connection::ConnectorSystem connector = connection::real_system();
    // The engine's local port: the one the browser extension is told about.
    int proxy_port = connection::DEFAULT_PORT;
    // Starts this program again elevated with these arguments; true when a process started.
    std::function<bool(const std::vector<std::string>&)> relaunch_as_admin;
    // Opens a folder in the file manager: given by the desktop front end; none for the CLI.
    std::function<void(const std::filesystem::path&)> open_folder;
    // The checks of a foreground scan.
    probing::TestOptions scan_options;
    // The verified connect's steady-traffic test.
    connection::StableProbe stable_probe;
    // Ends engines left without an owner; the connector's by default. (Tests stand in for an
    // engine started with administrator rights, which nothing here can refuse to end.)
    std::function<connection::StrayStop()> stop_stray_engines;
    // How often the connection is looked at when nothing else happens (seconds), and what is
    // called after each such look (measurements).
    double refresh_s = REFRESH_S;
    std::function<void()> after_look;
    // The health watch's probes and intervals (seconds).
    double watch_interval_s = 20;
    double watch_retry_after_s = 5;
    double watch_probe_timeout_s = 8.0;
    double watch_second_probe_after_s = 3.0;
};
AppSystem real_app_system();

// Overrides of one connection made from the CLI (`larkway connect --country --port`).
struct ConnectRequest {
    std::optional<std::string> country;  // the `location` setting when absent
    std::optional<int> port;             // the controller's proxy port when absent
    std::optional<Mode> mode;            // the mode setting when absent (this connection only)
};

// Overrides of one foreground scan made from the CLI (`larkway scan --limit --hold`).
struct ScanRequest {
    int limit = probing::FOREGROUND_SCAN_LIMIT;
    bool allow_discovery = true;  // false: no discovery whatever the setting says
    std::optional<double> hold_s;
    // The number of nodes about to be tested, then every result after the controller has
    // counted it.
    probing::ReadyCb on_ready;
    probing::ProgressCb on_result;
};

class VpnApp {
  public:
    using NoteListener = std::function<void(const std::string&)>;
    using StateListener = std::function<void(const std::shared_ptr<const AppState>&)>;

    explicit VpnApp(std::function<void()> exit_request, AppSystem system = real_app_system());
    ~VpnApp();
    VpnApp(const VpnApp&) = delete;
    VpnApp& operator=(const VpnApp&) = delete;

    // --- what the front ends read ---

    // Front ends register while they are built, before `start` (a registration is posted:
    // it takes effect after the requests made before it). Listeners run on the controller
    // thread: a notification's listeners first, then the state's.
    void on_notify(NoteListener listener);
    void on_state(StateListener listener);
    // The latest published state; never waits.
    std::shared_ptr<const AppState> state() const;
    // The settings as the controller holds them now.
    state::Settings settings() const;
    // The warning about a damaged settings file put aside at construction; "" for none.
    const std::string& settings_notice() const { return settings_notice_; }
    // The engine's local port of the connections this controller makes.
    int proxy_port() const { return system_.proxy_port; }

    // The connector's status, read afresh (any thread; it reads files and probes a port).
    connection::Status session() const;

    // --- requests: each is posted to the controller and returns at once ---

    void notify(const std::string& text);
    // Left open (nullopt), the new connection takes the kind of the current session.
    void connect(std::optional<bool> browser_only = std::nullopt);
    void disconnect();
    void set_location(const std::string& code, std::optional<bool> browser_only = std::nullopt);
    void rescan();
    void set_mode(Mode mode);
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
    // The engine's download again, after it failed.
    void install_engine();
    // The engine from an archive the user got some other way: the same pinned digests decide.
    void install_engine_from(const std::filesystem::path& archive);
    // The tray hint, the first time the window hides (once per settings file: `hint_shown`).
    void hint_once();
    // The same discipline on the calling thread (the CLI waits for its one job): false when
    // refused or when the job failed.
    bool run_now(const std::string& label, const std::function<void(std::stop_token)>& job);
    // Waits until every request posted before this call has been handled (not the jobs it
    // started): for the CLI and tests.
    void settle();

    // Start-up repairs and the background services.
    void start(bool connect_now);
    // The health watch and, when asked, the automatic rescan (part of `start`; `larkway run`
    // starts only these). Posted like every request.
    void start_watchers(bool auto_rescan);
    // Quitting: no new work is taken ("closing"), running work is told to stop, the watchers
    // stop, the connection ends last and the user's proxy comes back. Returns within about
    // CLOSE_WAIT_S seconds plus the connection's own stop; false when the engine may not be
    // ended (a TUN session started with administrator rights). Any thread but the
    // controller's; a second call returns the first one's answer.
    bool shutdown();
    // Whether a job, a watcher or a re-test still runs on a thread of its own.
    bool work_running() const;

    // --- job bodies, run inside a job (`run_now`) ---

    // True when a connection is running at the end.
    bool connect_job(std::stop_token stop, bool browser_only, const ConnectRequest& request = {});
    // True when something was disconnected.
    bool disconnect_job();
    // The finished scan; absent when the engine could not be installed.
    std::optional<probing::ForegroundOutcome> rescan_job(std::stop_token stop,
                                                         const ScanRequest& request = {});
    // The report's path.
    std::filesystem::path report_job();
    bool engine_ready() const;

  private:
    // What tests look at besides the front ends' surface (tests/support: app_core_access.h).
    friend class detail::CoreAccess;

    // A state built afresh now (waits for the controller; never call it from a GUI thread).
    std::shared_ptr<const AppState> refresh();
    // refresh() as the page's snapshot record (tests).
    Json snapshot() { return refresh()->to_json(); }

    std::string busy() const { return state()->busy; }
    std::pair<std::string, long long> last_note() const;
    bool job_running() const { return job_running_.load(); }
    // The cached results, re-read when results.json changed (any thread).
    state::LoadedResults results();
    // Every cached result ranked for `country` (every country by default), without a cut-off.
    std::vector<Result> ranked(const std::string& country = probing::AUTO);
    // {"code", "name"} of the running pool's exit country; null when nothing runs.
    std::optional<Country> current_location(const connection::Status& session);
    // A job of the caller's own (tests): `job` runs on a job thread unless
    // another job runs ("Уже выполняется: …").
    void run_bg(const std::string& label, std::function<void(std::stop_token)> job);
    bool closing() const { return closing_.load(); }
    // The foreground scan: the alive results, with `busy` showing stage and progress.
    probing::ForegroundOutcome scan(std::stop_token stop, const ScanRequest& request = {});
    // engine_ready() for the published state, checked in full only when the file changed.
    bool engine_ready_as_shown();
    bool ensure_engine(std::stop_token stop);

    // The automatic rescan, for a front end that asks for a run now (`trigger_now`).
    connection::AutoRescan& auto_rescan() { return *auto_; }

    // An engine install's outcome: told, and kept in the state while the engine is missing.
    void engine_failed(const std::string& text);
    void engine_installed();
    // The file manager on `folder`, after what the controller already has queued.
    void show_folder(const std::filesystem::path& folder);
    struct Lists {
        std::vector<std::string> prefer, exclude;
        bool operator==(const Lists&) const = default;
    };
    // A file's size and time of its last change, or its absence: looked at without reading it.
    struct FileStamp {
        bool exists = false;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type written{};
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stamp_of(const std::filesystem::path& file);

    // The controller thread.
    void post(std::function<void()> task);
    // Ends the process when called off the controller thread: the controller's own state is
    // touched by that thread alone, and a call from anywhere else is a fault to find at once.
    void assert_on_controller() const;
    // A new job's stop token; none once quitting has begun. With `close_jobs` under one lock,
    // so no job can start after quitting has told the jobs to stop.
    std::optional<std::stop_token> claim_job();
    void close_jobs();
    // Quitting's first step (controller thread): no new work, the job and the watchers told
    // to stop, the closing state published when asked (otherwise the listeners are dropped:
    // the destructor's case, whose front ends may be gone).
    void begin_close(bool publish_closing);
    // begin_close on the controller thread, waited for until `deadline_s` (monotonic); when the
    // controller does not get to it in time, the same step from the calling thread.
    void close_on_controller(double deadline_s, bool publish_closing);
    // A new state is published once the current batch of requests is done.
    void update_soon();
    void publish();
    void tick();
    // What the published state is made of, kept between looks (controller thread):
    // the session record read again and, without a session, the check for a proxy left on a
    // dead port (at start, after jobs and watch events, when the session file changed);
    void reload_connection();
    // the periodic look: only whether the session's engine lives and its port answers;
    void look_at_connection();
    // the autostart entry (at start, after its switch, on refresh()).
    void reload_autostart();

    // Controller-thread work behind the requests.
    void do_notify(const std::string& text);
    void set_busy(const std::string& text);
    void start_job(const std::string& label, std::function<void(std::stop_token)> job);
    void job_ended(const std::string& label);
    void save_settings(const state::SettingsUpdate& update);
    void adopt_settings(const Json& map);
    void on_watch_event(const connection::FailoverEvent& event);
    void on_rescan_event(const connection::FailoverEvent& event);
    void retest_cache();
    void do_start(bool connect_now);
    void do_start_watchers(bool auto_rescan);
    void do_connect(std::optional<bool> browser_only);
    void do_set_location(const std::string& code, std::optional<bool> browser_only);
    void do_set_mode(Mode mode);
    void reconnect_if_running();
    bool relaunch_as_admin(bool connect);
    bool stop_stray_engines();
    void bootstrap(std::stop_token stop);
    void sync_second_hop();
    std::optional<connection::second_hop::Profile> active_second_hop() const;
    bool second_hop_skipped() const;
    Lists country_lists() const;
    // The verified connect's session record; absent when no pool carried traffic.
    std::optional<connection::Session> connect_verified(Mode mode, bool set_system_proxy,
                                                        bool protect, const ConnectRequest& request,
                                                        std::stop_token stop);
    std::shared_ptr<const state::LoadedResults> cached_results();

    std::function<void()> exit_request_;
    AppSystem system_;
    connection::Connector connector_;
    std::string settings_notice_;

    // Owned by the controller thread; `settings_` is also read by job threads through the
    // mutex (a copy each time).
    mutable std::mutex settings_mutex_;
    state::Settings settings_;
    std::string job_busy_, rescan_busy_;
    std::string last_note_;
    std::string engine_error_;  // why the engine's last install failed (controller thread)
    // The engine file as last checked for the published state (controller thread).
    struct EngineSeen {
        std::uintmax_t size;
        std::filesystem::file_time_type written;
        bool ready;
        // A verified engine this computer cannot start (a missing system library, an
        // antivirus block): what it said, shown as the engine card's error.
        std::string start_problem;
    };
    std::optional<EngineSeen> engine_seen_;
    long long note_id_ = 0;
    mutable std::mutex note_mutex_;  // the note and its number, read together elsewhere
    std::vector<NoteListener> note_listeners_;
    std::vector<StateListener> state_listeners_;
    bool update_queued_ = false;

    std::atomic<bool> job_running_{false};
    std::atomic<bool> closing_{false};
    std::mutex job_stop_mutex_;  // job_stop_ and the moment closing_ is set
    std::stop_source job_stop_;
    Thread job_thread_;

    mutable std::mutex state_mutex_;
    std::shared_ptr<const AppState> state_;

    // The world as last looked at (controller thread; the second hop also at construction).
    connection::Status status_;
    std::optional<FileStamp> session_stamp_;
    bool autostart_ = false;
    std::optional<connection::second_hop::Profile> second_hop_;  // the saved profile
    // The cache ranked for the published state, kept while the cache and the lists stay.
    struct RankedView {
        std::shared_ptr<const state::LoadedResults> cache;
        Lists lists;
        std::size_t alive = 0;
        std::vector<probing::Location> locations;
    };
    std::optional<RankedView> ranked_view_;

    std::mutex results_mutex_;
    std::shared_ptr<const state::LoadedResults> results_;
    double results_mtime_ = -1;

    // The country and second hop the watch and the rescan switch pools under.
    std::shared_ptr<connection::PoolPreferences> preferences_;
    std::unique_ptr<connection::HealthWatch> watch_;
    std::unique_ptr<connection::AutoRescan> auto_;
    std::atomic<bool> retest_running_{false};
    Thread retest_;

    // Calls into the desktop that may take their time (the file manager).
    WorkerPool errands_{2, "errand"};

    std::mutex shutdown_mutex_;
    std::optional<bool> shutdown_result_;

    // Last: it is the first to go, so no task runs on a half-destroyed controller.
    std::unique_ptr<TaskQueue> controller_;
};

}  // namespace larkway::app
