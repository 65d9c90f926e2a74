// The controller's core: its thread, the published state, notifications, the job runner, the
// engine, the foreground scan, the first run, start-up and shut-down. The user actions built
// on it live in app_actions.cpp.
#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "app/admin.h"
#include "app/autostart.h"
#include "app/event_text.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "engine/install.h"
#include "probing/locations.h"
#include "probing/ranker.h"

namespace larkway::app {

namespace fs = std::filesystem;
using connection::WatchEvent;
using connection::second_hop::Profile;

namespace {

const logs::Logger& log() {
    return logs::get("app");
}

constexpr const char* CONTROLLER_THREAD = "controller";
constexpr const char* CLOSING_TEXT = "завершаю работу";

double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds since the epoch of the file's last change; 0 when it cannot be read.
double modified_at(const fs::path& file) {
    std::error_code ec;
    auto when = fs::last_write_time(file, ec);
    if (ec) return 0;
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t total, std::size_t alive) {
    return "проверено " + std::to_string(done) + " из " + std::to_string(total) + ", живых " +
           std::to_string(alive);
}

AppSystem real_app_system() {
    AppSystem system;
    system.relaunch_as_admin = [](const std::vector<std::string>& args) {
        return admin::relaunch_as_admin(args);
    };
    return system;
}

// --- construction ---

VpnApp::VpnApp(std::function<void()> exit_request, AppSystem system)
    : exit_request_(std::move(exit_request)),
      system_(std::move(system)),
      connector_(system_.connector) {
    const Json stored = state::load_settings(system_.connector.tun_supported, &settings_notice_);
    settings_ = state::Settings::from_json(stored);
    settings_.mode = effective_mode(stored, system_.connector.tun_supported);
    const Lists lists = country_lists();

    connection::AutoRescan::Options rescan;
    rescan.interval_s = static_cast<int>(settings_.interval.duration.count());
    rescan.top = static_cast<std::size_t>(settings_.top);
    rescan.prefer = lists.prefer;
    rescan.exclude = lists.exclude;
    preferences_ = std::make_shared<connection::PoolPreferences>(
        connection::PoolPreferences::Values{probing::upper_code(settings_.location), std::nullopt});
    rescan.preferences = preferences_;
    rescan.on_event = [this](const connection::FailoverEvent& event) {
        post([this, event] { on_rescan_event(event); });
    };
    rescan.discover = settings_.discover;
    rescan.test_options = system_.scan_options;
    auto_ = std::make_unique<connection::AutoRescan>(rescan, connector_);

    connection::HealthWatch::Options watch;
    watch.interval_s = system_.watch_interval_s;
    watch.retry_after_s = system_.watch_retry_after_s;
    watch.probe_timeout_s = system_.watch_probe_timeout_s;
    watch.second_probe_after_s = system_.watch_second_probe_after_s;
    watch.stable = system_.stable_probe;
    watch.top = static_cast<std::size_t>(settings_.top);
    watch.prefer = lists.prefer;
    watch.exclude = lists.exclude;
    watch.preferences = preferences_;
    watch.on_event = [this](const connection::FailoverEvent& event) {
        post([this, event] { on_watch_event(event); });
    };
    watch.kill_switch = settings_.kill_switch;
    watch.on_exhausted = [this] { post([this] { retest_cache(); }); };
    watch_ = std::make_unique<connection::HealthWatch>(watch, connector_);
    sync_second_hop();

    // The first state exists before any front end asks for it.
    // The connection is looked at every REFRESH_S seconds besides: an engine may die, or another
    // process (the CLI) connect, without the controller hearing of it.
    controller_ = std::make_unique<TaskQueue>(
        CONTROLLER_THREAD, [this] { tick(); }, system_.refresh_s);
    auto first = std::make_shared<AppState>();
    first->mode = settings_.mode;
    first->tun_supported = system_.connector.tun_supported;
    first->proxy_port = system_.proxy_port;
    state_ = first;
    post([this] {
        reload_connection();
        reload_autostart();
        publish();
    });
}

VpnApp::~VpnApp() {
    // The listeners' owners may be gone already: nothing is published from here on.
    close_on_controller(monotonic_s() + CLOSE_WAIT_S, /*publish_closing=*/false);
    watch_->stop();
    auto_->stop();
    job_thread_.join();
    retest_.join();
    controller_->stop();  // runs what is still queued, then ends its thread
}

// --- the controller thread ---

void VpnApp::post(std::function<void()> task) {
    controller_->post([this, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            log().exception("запрос к контроллеру не выполнен");
        }
    });
}

void VpnApp::assert_on_controller() const {
    if (controller_ && controller_->on_queue_thread()) return;
    log().error("работа контроллера вызвана из потока «" + current_thread_name() +
                "», а не из его собственного");
    std::abort();
}

void VpnApp::settle() {
    // Two rounds: what the requests themselves posted (a new state) is handled too.
    std::promise<void> done;
    auto future = done.get_future();
    post([this, &done] { post([&done] { done.set_value(); }); });
    future.wait();
}

void VpnApp::update_soon() {
    assert_on_controller();
    if (update_queued_) return;
    update_queued_ = true;
    post([this] {
        update_queued_ = false;
        publish();
    });
}

void VpnApp::tick() {
    if (closing_) return;
    look_at_connection();
    publish();
    if (system_.after_look) system_.after_look();
}

VpnApp::FileStamp VpnApp::stamp_of(const fs::path& file) {
    std::error_code ec;
    FileStamp stamp;
    stamp.size = fs::file_size(file, ec);
    if (ec) return {};
    stamp.written = fs::last_write_time(file, ec);
    if (ec) return {};
    stamp.exists = true;
    return stamp;
}

void VpnApp::reload_connection() {
    assert_on_controller();
    // Stamped first: a change while it is read is seen at the next look.
    session_stamp_ = stamp_of(paths::session_file());
    status_ = connector_.status();
}

void VpnApp::look_at_connection() {
    assert_on_controller();
    // Another process (the CLI) or a watcher of this one may have written the session: then
    // it is read again; otherwise only the engine and its port are looked at.
    if (stamp_of(paths::session_file()) != session_stamp_) {
        reload_connection();
        return;
    }
    if (status_.session) status_.running = connector_.alive(*status_.session);
}

void VpnApp::reload_autostart() {
    assert_on_controller();
    try {
        autostart_ = autostart::is_enabled();
    } catch (const std::exception& e) {
        log().warning("автозапуск не прочитан: " + error_text(e));
    }
}

std::shared_ptr<const AppState> VpnApp::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

std::shared_ptr<const AppState> VpnApp::refresh() {
    std::promise<std::shared_ptr<const AppState>> fresh;
    auto future = fresh.get_future();
    post([this, &fresh] {
        reload_connection();
        reload_autostart();
        sync_second_hop();
        publish();
        fresh.set_value(state());
    });
    return future.get();
}

// The listeners are the controller thread's, as everything it iterates: a registration is
// posted like a request (the controller already runs while the front ends are built).
void VpnApp::on_notify(NoteListener listener) {
    post([this, listener = std::move(listener)]() mutable {
        note_listeners_.push_back(std::move(listener));
    });
}

void VpnApp::on_state(StateListener listener) {
    post([this, listener = std::move(listener)]() mutable {
        state_listeners_.push_back(std::move(listener));
    });
}

std::pair<std::string, long long> VpnApp::last_note() const {
    std::lock_guard lock(note_mutex_);
    return {last_note_, note_id_};
}

state::Settings VpnApp::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void VpnApp::publish() {
    assert_on_controller();
    auto next = std::make_shared<AppState>();
    AppState& s = *next;
    const state::Settings settings = this->settings();
    s.busy = closing_ ? CLOSING_TEXT : job_busy_.empty() ? rescan_busy_ : job_busy_;
    std::tie(s.note, s.note_id) = last_note();
    s.job_running = job_running_;
    s.closing = closing_;
    s.status = status_;
    s.current = current_location(s.status);
    s.mode = settings.mode;
    s.tun_supported = system_.connector.tun_supported;
    s.tun_unavailable = system_.connector.tun_unavailable;
    s.location = probing::upper_code(settings.location);
    // Ranked as positions in the cache: counting and grouping need no copies of thousands.
    auto cache = cached_results();
    const Lists lists = country_lists();
    if (!ranked_view_ || ranked_view_->cache != cache || !(ranked_view_->lists == lists)) {
        std::vector<const Result*> all;
        for (const auto& entry : probing::rank_order(cache->results, lists.prefer, lists.exclude))
            all.push_back(&cache->results[entry.index]);
        ranked_view_ = RankedView{cache, lists, all.size(), probing::list_locations(all)};
    }
    s.alive = ranked_view_->alive;
    s.locations = ranked_view_->locations;
    s.scanned_at = cache->saved_at;
    s.auto_rescan = auto_->running();
    s.interval = settings.interval;
    s.autostart = autostart_;
    s.connect_on_start = settings.connect_on_start;
    s.discover = settings.discover;
    s.kill_switch = settings.kill_switch;
    s.double_hop = settings.double_hop;
    if (second_hop_) s.second_hop = SecondHopLabel{second_hop_->label, second_hop_->kind};
    s.second_hop_skipped = settings.double_hop && second_hop_skipped();
    s.last_scan =
        settings.last_scan.is_object() && !settings.last_scan.empty() ? settings.last_scan : Json();
    s.engine_missing = !engine_ready_as_shown();
    if (s.engine_missing)
        s.engine_error = engine_seen_ && !engine_seen_->start_problem.empty()
                             ? "движок не запускается: " + engine_seen_->start_problem
                             : engine_error_;
    s.proxy_port = system_.proxy_port;

    // Listeners hear of a change only: the periodic look finds nothing new most of the time.
    const std::shared_ptr<const AppState> before = state();
    const bool changed = !before || !(*before == s);
    {
        std::lock_guard lock(state_mutex_);
        state_ = next;
    }
    if (!changed) return;
    for (const auto& listener : state_listeners_) {
        try {
            listener(next);
        } catch (...) {
            log().exception("обработчик изменения упал");
        }
    }
}

// --- notifications and busy texts ---

void VpnApp::notify(const std::string& text) {
    post([this, text] { do_notify(text); });
}

void VpnApp::do_notify(const std::string& text) {
    assert_on_controller();
    {
        std::lock_guard lock(note_mutex_);
        last_note_ = text;
        ++note_id_;
    }
    log().info("уведомление: " + text);
    for (const auto& listener : note_listeners_) {
        try {
            listener(text);
        } catch (...) {
            log().exception("обработчик уведомления упал");
        }
    }
    update_soon();
}

void VpnApp::set_busy(const std::string& text) {
    assert_on_controller();
    job_busy_ = text;
    update_soon();
}

// --- connection state ---

connection::Status VpnApp::session() const {
    return connector_.status();
}

std::shared_ptr<const state::LoadedResults> VpnApp::cached_results() {
    const double mtime = modified_at(paths::results_file());
    std::lock_guard lock(results_mutex_);
    if (!results_ || mtime != results_mtime_) {
        results_ = std::make_shared<const state::LoadedResults>(state::load_results());
        results_mtime_ = mtime;
    }
    return results_;
}

state::LoadedResults VpnApp::results() {
    return *cached_results();
}

std::vector<Result> VpnApp::ranked(const std::string& country) {
    auto cache = cached_results();
    const Lists lists = country_lists();
    return probing::rank(cache->results, lists.prefer, lists.exclude, country);
}

VpnApp::Lists VpnApp::country_lists() const {
    const state::Settings s = settings();
    return {s.prefer, s.exclude};
}

std::optional<Country> VpnApp::current_location(const connection::Status& session) {
    if (!session.running) return std::nullopt;
    // The session's endpoints (a pool of a few), each given its country by the last cached
    // result with that endpoint; an endpoint the cache lacks has the empty code.
    std::map<std::string, std::string> country_of;
    for (const auto& node : session.session->nodes) country_of[node.endpoint];
    auto cache = cached_results();
    for (const Result& r : cache->results) {
        auto found = country_of.find(r.endpoint);
        if (found != country_of.end()) found->second = probing::upper_code(r.country);
    }
    std::set<std::string> codes;
    for (const auto& [endpoint, code] : country_of) codes.insert(code);
    std::string code = codes.size() == 1 ? *codes.begin() : probing::AUTO;
    return Country{code, probing::country_name(code)};
}

// --- settings ---

Mode effective_mode(const Json& settings, bool tun_supported) {
    const auto mode = settings.find("mode");
    if (!tun_supported || mode == settings.end() || *mode != "tun") return Mode::proxy;
    if constexpr (!osinfo::IS_WINDOWS && !osinfo::IS_MAC) {
        const auto chosen = settings.find(TUN_CHOSEN_KEY);
        if (chosen == settings.end() || *chosen != true) return Mode::proxy;
    }
    return Mode::tun;
}

void VpnApp::adopt_settings(const Json& map) {
    state::Settings next = state::Settings::from_json(map);
    // The file keeps its own mode; where TUN is missing the controller works in proxy mode.
    next.mode = effective_mode(map, system_.connector.tun_supported);
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(next);
}

void VpnApp::save_settings(const state::SettingsUpdate& update) {
    assert_on_controller();
    // A read-modify-write of the file: nothing another process saved in between is lost.
    adopt_settings(state::update_settings(update));
    update_soon();
}

void VpnApp::hint_once() {
    post([this] {
        if (settings().hint_shown) return;
        save_settings({.hint_shown = true});
        do_notify(osinfo::TRAY_HINT_NOTE);
    });
}

// --- second hop ---

std::optional<Profile> VpnApp::active_second_hop() const {
    if (!settings().double_hop || second_hop_skipped()) return std::nullopt;
    return second_hop_;
}

bool VpnApp::second_hop_skipped() const {
    return probing::LOCAL_SITES().contains(probing::upper_code(settings().location));
}

void VpnApp::sync_second_hop() {
    // Read again: the profile is changed only by the user's actions, each of which ends here.
    second_hop_ = connection::second_hop::load();
    preferences_->set_second_hop(active_second_hop());
}

// --- jobs ---

void VpnApp::run_bg(const std::string& label, std::function<void(std::stop_token)> job) {
    post([this, label, job = std::move(job)]() mutable { start_job(label, std::move(job)); });
}

std::optional<std::stop_token> VpnApp::claim_job() {
    std::lock_guard lock(job_stop_mutex_);
    if (closing_) return std::nullopt;
    job_stop_ = std::stop_source();
    return job_stop_.get_token();
}

void VpnApp::close_jobs() {
    std::lock_guard lock(job_stop_mutex_);
    closing_ = true;
    job_stop_.request_stop();
}

void VpnApp::start_job(const std::string& label, std::function<void(std::stop_token)> job) {
    assert_on_controller();
    if (closing_) return;
    if (job_running_) {
        const std::string now = job_busy_.empty() ? rescan_busy_ : job_busy_;
        do_notify("Уже выполняется: " + now);
        return;
    }
    std::optional<std::stop_token> claimed = claim_job();
    if (!claimed) return;
    std::stop_token stop = *claimed;
    job_running_ = true;
    set_busy(label);
    // The thread of the job before has ended (its end was posted before this request ran).
    job_thread_.join();
    try {
        job_thread_ = start_thread("job-" + label, [this, label, job = std::move(job), stop] {
            try {
                job(stop);
            } catch (const Cancelled&) {
                log().info("задача «" + label + "» прервана");
            } catch (const std::exception& e) {
                log().exception("задача «" + label + "» упала");
                notify(std::string("Ошибка: ") + e.what());
            } catch (...) {
                log().exception("задача «" + label + "» упала");
                notify("Ошибка: ?");
            }
            post([this, label] { job_ended(label); });
        });
    } catch (...) {
        job_running_ = false;
        job_busy_.clear();
        throw;
    }
}

void VpnApp::job_ended(const std::string&) {
    assert_on_controller();
    reload_connection();
    job_busy_.clear();
    job_running_ = false;
    update_soon();
}

bool VpnApp::run_now(const std::string& label, const std::function<void(std::stop_token)>& job) {
    std::promise<std::optional<std::stop_token>> claim;
    auto claimed = claim.get_future();
    post([this, label, &claim] {
        if (closing_ || job_running_) {
            if (!closing_)
                do_notify("Уже выполняется: " + (job_busy_.empty() ? rescan_busy_ : job_busy_));
            claim.set_value(std::nullopt);
            return;
        }
        std::optional<std::stop_token> stop = claim_job();
        if (stop) {
            job_running_ = true;
            set_busy(label);
        }
        claim.set_value(stop);
    });
    std::optional<std::stop_token> stop = claimed.get();
    if (!stop) return false;
    bool failed = false;
    try {
        job(*stop);
    } catch (const Cancelled&) {
        failed = true;
        log().info("задача «" + label + "» прервана");
    } catch (const std::exception& e) {
        failed = true;
        log().exception("задача «" + label + "» упала");
        notify(std::string("Ошибка: ") + e.what());
    }
    post([this, label] { job_ended(label); });
    settle();
    return !failed;
}

// --- engine and scans ---

bool VpnApp::engine_ready_as_shown() {
    // The full check hashes the whole program; the state is published every few seconds, so
    // it is made again only when the file changes. Starting the engine checks it in full.
    std::error_code ec;
    const fs::path file = paths::engine_file();
    const auto size = fs::file_size(file, ec);
    if (ec) return false;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return false;
    if (!engine_seen_ || engine_seen_->size != size || engine_seen_->written != written) {
        const bool verified = engine_ready();
        std::string problem;
        if (verified) problem = engine::engine_start_problem(engine::engine_path()).value_or("");
        engine_seen_ = EngineSeen{size, written, verified && problem.empty(), problem};
    }
    return engine_seen_->ready;
}

bool VpnApp::engine_ready() const {
    try {
        engine::engine_path();
        return true;
    } catch (const EngineMissing&) {
        return false;
    }
}

bool VpnApp::ensure_engine(std::stop_token) {
    if (engine_ready()) return true;
    notify("Первый запуск: скачиваю движок sing-box, ~45 МБ...");
    try {
        engine::install_engine();
    } catch (const IoError& e) {
        engine_failed(std::string("Не удалось скачать движок: ") + e.what());
        return false;
    }
    engine_installed();
    return true;
}

void VpnApp::engine_failed(const std::string& text) {
    notify(text);
    // The window keeps saying it, with the ways forward, until an install succeeds.
    post([this, text] {
        engine_error_ = text;
        update_soon();
    });
}

void VpnApp::engine_installed() {
    notify("Движок установлен");
    post([this] {
        engine_error_.clear();
        update_soon();
    });
}

probing::ForegroundOutcome VpnApp::scan(std::stop_token stop, const ScanRequest& request) {
    struct Counters {
        std::size_t done = 0, alive = 0, total = 0;
        double last_text = 0;
        bool any = false;
    };
    auto counters = std::make_shared<Counters>();
    counters->total = static_cast<std::size_t>(request.limit);
    auto counters_mutex = std::make_shared<std::mutex>();

    probing::TestOptions options = system_.scan_options;
    if (request.hold_s) options.hold_s = *request.hold_s;
    options.stop = stop;
    probing::ScanParams params;
    params.limit = request.limit;
    params.discover = request.allow_discovery && settings().discover;
    params.stage = [this](const std::string& text) { post([this, text] { set_busy(text); }); };
    params.ready = [=](std::size_t count) {
        {
            std::lock_guard lock(*counters_mutex);
            counters->total = count;
        }
        if (request.on_ready) request.on_ready(count);
    };
    params.progress = [=, this](const Result& r) {
        std::string text;
        {
            std::lock_guard lock(*counters_mutex);
            ++counters->done;
            if (r.alive) ++counters->alive;
            const double now = monotonic_s();
            if (!counters->any || now - counters->last_text >= PROGRESS_INTERVAL_S) {
                counters->any = true;
                counters->last_text = now;
                text = progress_text(counters->done, counters->total, counters->alive);
            }
        }
        if (!text.empty()) post([this, text] { set_busy(text); });
        if (request.on_result) request.on_result(r);
    };
    probing::ForegroundOutcome outcome =
        probing::foreground_scan(engine::engine_path(), options, std::move(params));
    // The library stored the summary in the file; the controller's copy follows.
    post([this, summary = outcome.summary] {
        {
            std::lock_guard lock(settings_mutex_);
            settings_.last_scan = summary;
        }
        update_soon();
    });
    return outcome;
}

void VpnApp::bootstrap(std::stop_token stop) {
    if (!ensure_engine(stop)) return;
    notify("Ищу рабочие узлы — это займёт несколько минут...");
    const std::size_t alive = scan(stop).alive;
    if (alive > 0)
        notify("Готово: " + std::to_string(alive) + " рабочих узлов. Можно подключаться.");
    else
        notify("Рабочих узлов не нашлось — попробуй «Обновить узлы» позже.");
}

// --- events of the watchers (on the controller thread) ---

void VpnApp::on_watch_event(const connection::FailoverEvent& event) {
    assert_on_controller();
    reload_connection();
    do_notify(event_text(event));
}

void VpnApp::on_rescan_event(const connection::FailoverEvent& event) {
    assert_on_controller();
    const WatchEvent kind = event.kind;
    if (kind == WatchEvent::scanning) {
        rescan_busy_ = event_text(event);
        update_soon();
        return;
    }
    rescan_busy_.clear();
    reload_connection();
    // Fresh results, or a reconnect that may have failed: the watch looks at once (a block
    // ends as soon as the cache has working nodes again).
    watch_->check_soon();
    if (kind == WatchEvent::reconnected || kind == WatchEvent::error)
        do_notify(event_text(event));
    else
        update_soon();
}

void VpnApp::retest_cache() {
    assert_on_controller();
    if (closing_) return;
    // The background rescan, when on, makes its next run now; otherwise one quick run of it.
    if (auto_->running()) {
        auto_->trigger_now();
        return;
    }
    if (retest_running_.exchange(true)) return;
    retest_.join();
    retest_ = start_thread("retest", [this] {
        try {
            auto_->run_once(true);
        } catch (const Cancelled&) {
        } catch (const std::exception& e) {
            log().exception("быстрая перепроверка упала");
            const std::string text = error_text(e);
            post([this, text] {
                on_rescan_event(connection::FailoverEvent::of(WatchEvent::error,
                                                              connection::EventReason::check_failed)
                                    .with_error(text));
            });
        }
        retest_running_ = false;
    });
}

// --- start and shut-down ---

bool VpnApp::relaunch_as_admin(bool connect) {
    std::vector<std::string> args = {"tray", RESTARTED_FLAG};
    if (connect) args.push_back(CONNECT_FLAG);
    if (!system_.relaunch_as_admin || !system_.relaunch_as_admin(args)) return false;
    if (exit_request_) exit_request_();
    return true;
}

bool VpnApp::stop_stray_engines() {
    assert_on_controller();
    connection::StrayStop outcome =
        system_.stop_stray_engines ? system_.stop_stray_engines() : connector_.stop_stray_engines();
    if (outcome.stopped > 0)
        do_notify("Остановил VPN, оставшийся от прошлого запуска, — интернет восстановлен");
    if (outcome.failed.empty()) return false;
    do_notify(
        "От прошлого запуска остался VPN с правами администратора — перезапускаюсь с правами, "
        "чтобы его отключить");
    if (relaunch_as_admin(false)) return true;
    do_notify(std::string("Права не выданы. Отключите вручную: ") + osinfo::KILL_ENGINE_HINT);
    return false;
}

void VpnApp::start(bool connect_now) {
    post([this, connect_now] { do_start(connect_now); });
}

void VpnApp::do_start(bool connect_now) {
    assert_on_controller();
    if (closing_) return;
    if (!settings_notice_.empty()) do_notify(settings_notice_);
    if (stop_stray_engines()) return;
    // Only a proxy this program itself left on a dead port, and only without a session (a
    // recorded one, running or not, is the health watch's to look after).
    if (auto port = connector_.release_orphaned_proxy())
        do_notify("Снял зависший прокси 127.0.0.1:" + std::to_string(*port) +
                  " — интернет восстановлен");
    try {
        autostart::refresh();
    } catch (const IoError&) {
        log().log(logs::Level::Warning, "не удалось обновить команду автозапуска",
                  std::current_exception());
    }
    reload_connection();
    reload_autostart();
    do_start_watchers(settings().auto_rescan);
    if (!engine_ready() || ranked().empty()) {
        start_job("первичная настройка", [this](std::stop_token stop) { bootstrap(stop); });
        return;
    }
    if (connect_now || (settings().connect_on_start && !session().running))
        do_connect(std::nullopt);
}

void VpnApp::start_watchers(bool auto_rescan) {
    post([this, auto_rescan] { do_start_watchers(auto_rescan); });
}

void VpnApp::do_start_watchers(bool auto_rescan) {
    assert_on_controller();
    if (closing_) return;
    watch_->start();
    if (auto_rescan) auto_->start();
    update_soon();
}

bool VpnApp::work_running() const {
    return job_running_.load() || watch_->running() || auto_->running() || retest_running_.load();
}

void VpnApp::begin_close(bool publish_closing) {
    assert_on_controller();
    close_jobs();
    watch_->request_stop();
    auto_->request_stop();
    if (publish_closing) {
        update_soon();
    } else {
        note_listeners_.clear();
        state_listeners_.clear();
    }
}

void VpnApp::close_on_controller(double deadline_s, bool publish_closing) {
    if (controller_->on_queue_thread()) {
        begin_close(publish_closing);
        return;
    }
    auto begun = std::make_shared<Event>();
    controller_->post([this, begun, publish_closing] {
        try {
            begin_close(publish_closing);
        } catch (...) {
            log().exception("начало выхода не выполнено");
        }
        begun->set();
    });
    if (begun->wait_for(std::chrono::duration<double>(deadline_s - monotonic_s()))) return;
    log().warning("контроллер занят дольше " + std::to_string(int(CLOSE_WAIT_S)) +
                  " с — выхожу, не дождавшись его");
    close_jobs();
    watch_->request_stop();
    auto_->request_stop();
}

bool VpnApp::shutdown() {
    std::lock_guard once(shutdown_mutex_);
    if (shutdown_result_) return *shutdown_result_;
    const double deadline = monotonic_s() + CLOSE_WAIT_S;
    // No new job or start from here on; the front ends show that the program is closing.
    // Requests posted before this call are handled first, in their order.
    close_on_controller(deadline, /*publish_closing=*/true);
    // Work that does not stop in time goes on while the connection is ended; it cannot start
    // anything new, and its engines end with the process.
    while ((job_running_.load() || watch_->running()) && monotonic_s() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (job_running_)
        log().warning("задача не остановилась за " + std::to_string(int(CLOSE_WAIT_S)) +
                      " с — выхожу без неё");
    bool ended = true;
    try {
        // Closed for good: work still running cannot connect again behind the user's setting.
        connector_.close();
    } catch (const PermissionError&) {
        log().warning("движок запущен с правами администратора — остановить его нельзя");
        ended = false;
    } catch (const std::exception&) {
        log().exception("не удалось остановить подключение при выходе");
    }
    shutdown_result_ = ended;
    return ended;
}

}  // namespace larkway::app
