// The controller's core: settings, notifications, the snapshot, the job runner, the engine,
// the foreground scan, the first run, start-up and shut-down. The user actions built on it
// live in app_actions.cpp.
#include "app/app.h"

#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "app/admin.h"
#include "app/autostart.h"
#include "engine/install.h"
#include "testing/locations.h"
#include "testing/ranker.h"

namespace larkway::app {

namespace fs = std::filesystem;
using connection::second_hop::Profile;

namespace {

const logs::Logger& log() {
    return logs::get("app");
}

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

std::string text_of(const std::exception& e) {
    return e.what();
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

// --- construction and settings ---

VpnApp::VpnApp(std::function<void()> exit_request, AppSystem system)
    : exit_request_(std::move(exit_request)),
      system_(std::move(system)),
      connector_(system_.connector) {
    settings_ = state::load_settings(system_.connector.tun_supported, &settings_notice_);
    const Lists lists = country_lists();

    connection::AutoRescan::Options rescan;
    rescan.interval_s = connection::interval_or_default(setting_text("interval"));
    rescan.top = pool_size();
    rescan.prefer = lists.prefer;
    rescan.exclude = lists.exclude;
    rescan.country = location();
    rescan.on_event = [this](const std::string& kind, const std::string& message) {
        on_rescan_event(kind, message);
    };
    rescan.discover = setting_flag("discover");
    rescan.test_options = system_.scan_options;
    auto_ = std::make_unique<connection::AutoRescan>(rescan, connector_);

    connection::HealthWatch::Options watch;
    watch.interval_s = system_.watch_interval_s;
    watch.probe_timeout_s = system_.watch_probe_timeout_s;
    watch.second_probe_after_s = system_.watch_second_probe_after_s;
    watch.stable = system_.stable_probe;
    watch.top = pool_size();
    watch.prefer = lists.prefer;
    watch.exclude = lists.exclude;
    watch.country = location();
    watch.on_event = [this](const std::string& kind, const std::string& message) {
        on_watch_event(kind, message);
    };
    watch.kill_switch = setting_flag("kill_switch");
    watch_ = std::make_unique<connection::HealthWatch>(watch, connector_);

    sync_second_hop();
}

VpnApp::~VpnApp() {
    watch_->stop();
    auto_->stop();
    wait_for_jobs();
}

void VpnApp::wait_for_jobs() {
    std::vector<JobThread> jobs;
    {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
    }
    for (auto& job : jobs) job.thread.join();
}

Json VpnApp::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

std::string VpnApp::setting_text(const char* key) const {
    std::lock_guard lock(settings_mutex_);
    auto it = settings_.find(key);
    return it != settings_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool VpnApp::setting_flag(const char* key) const {
    std::lock_guard lock(settings_mutex_);
    auto it = settings_.find(key);
    return it != settings_.end() && it->is_boolean() && it->get<bool>();
}

std::size_t VpnApp::pool_size() const {
    std::lock_guard lock(settings_mutex_);
    auto it = settings_.find("top");
    if (it != settings_.end() && it->is_number_integer() && it->get<long long>() > 0)
        return static_cast<std::size_t>(it->get<long long>());
    return state::DEFAULT_SETTINGS["top"].get<std::size_t>();
}

VpnApp::Lists VpnApp::country_lists() const {
    return {testing::country_codes(setting_text("prefer")),
            testing::country_codes(setting_text("exclude"))};
}

std::string VpnApp::location() const {
    return testing::upper_code(setting_text("location"));
}

void VpnApp::adopt_settings(Json saved) {
    // The file keeps its own mode; where TUN is missing the controller works in proxy mode.
    if (!system_.connector.tun_supported) saved["mode"] = "proxy";
    settings_ = std::move(saved);
}

void VpnApp::save_setting(const std::string& key, const Json& value) {
    std::lock_guard lock(settings_mutex_);
    adopt_settings(state::update_settings([&](Json& stored) { stored[key] = value; }));
}

// --- notifications ---

void VpnApp::on_notify(NoteListener listener) {
    note_listeners_.push_back(std::move(listener));
}

void VpnApp::on_change(ChangeListener listener) {
    change_listeners_.push_back(std::move(listener));
}

void VpnApp::notify(const std::string& text) {
    {
        std::lock_guard lock(state_mutex_);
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
    changed();
}

void VpnApp::changed() {
    for (const auto& listener : change_listeners_) {
        try {
            listener();
        } catch (...) {
            log().exception("обработчик изменения упал");
        }
    }
}

std::string VpnApp::busy() const {
    std::lock_guard lock(state_mutex_);
    return busy_;
}

std::pair<std::string, long long> VpnApp::last_note() const {
    std::lock_guard lock(state_mutex_);
    return {last_note_, note_id_};
}

void VpnApp::set_busy(const std::string& text) {
    {
        std::lock_guard lock(state_mutex_);
        busy_ = text;
    }
    changed();
}

// --- connection state ---

Json VpnApp::session() const {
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
    return testing::rank(cache->results, lists.prefer, lists.exclude, country);
}

Json VpnApp::current_location(const Json& session) {
    if (!session.value("running", false)) return nullptr;
    // The session's endpoints (a pool of a few), each given its country by the last cached
    // result with that endpoint; an endpoint the cache lacks has the empty code.
    std::map<std::string, std::string> country_of;
    if (auto nodes = session.find("nodes"); nodes != session.end() && nodes->is_array()) {
        for (const Json& node : *nodes)
            country_of[node.is_object() ? node.value("endpoint", "") : ""];
    }
    auto cache = cached_results();
    for (const Result& r : cache->results) {
        auto found = country_of.find(r.endpoint);
        if (found != country_of.end()) found->second = testing::upper_code(r.country);
    }
    std::set<std::string> codes;
    for (const auto& [endpoint, code] : country_of) codes.insert(code);
    std::string code = codes.size() == 1 ? *codes.begin() : testing::AUTO;
    return Json{{"code", code}, {"name", testing::country_name(code)}};
}

std::optional<Profile> VpnApp::active_second_hop() const {
    if (!setting_flag("double_hop") || second_hop_skipped()) return std::nullopt;
    return connection::second_hop::load();
}

bool VpnApp::second_hop_skipped() const {
    return testing::LOCAL_SITES().contains(location());
}

void VpnApp::sync_second_hop() {
    auto profile = active_second_hop();
    watch_->set_second_hop(profile);
    auto_->set_second_hop(profile);
}

Json VpnApp::snapshot() {
    return snapshot(session());
}

Json VpnApp::snapshot(const Json& status) {
    const bool connected = status.value("running", false);
    auto [note, note_id] = last_note();
    // Ranked as positions in the cache: counting and grouping need no copies of 5,000 results.
    auto cache = cached_results();
    const Lists lists = country_lists();
    std::vector<const Result*> all;
    for (const auto& entry : testing::rank_order(cache->results, lists.prefer, lists.exclude))
        all.push_back(&cache->results[entry.index]);
    Json locations = Json::array();
    for (const auto& place : testing::list_locations(all)) locations.push_back(place.to_dict());
    std::string endpoint;
    if (auto nodes = status.find("nodes");
        nodes != status.end() && nodes->is_array() && !nodes->empty() && (*nodes)[0].is_object())
        endpoint = (*nodes)[0].value("endpoint", "");
    const Json settings = this->settings();
    auto setting = [&](const char* key) {
        auto it = settings.find(key);
        return it != settings.end() ? *it : state::DEFAULT_SETTINGS[key];
    };
    Json hop = nullptr;
    if (auto profile = connection::second_hop::load())
        hop = Json{{"label", profile->label}, {"kind", profile->kind}};
    Json last_scan = setting("last_scan");
    if (!last_scan.is_object() || last_scan.empty()) last_scan = nullptr;

    Json out = Json::object();
    out["busy"] = busy();
    out["note"] = note;
    out["note_id"] = note_id;
    out["connected"] = connected;
    out["blocked"] = connected && status.value("blocking", false);
    out["mode"] = setting("mode");
    out["tun_supported"] = system_.connector.tun_supported;
    out["location"] = location();
    out["current"] = current_location(status);
    out["endpoint"] = endpoint;
    out["alive"] = all.size();
    out["locations"] = std::move(locations);
    out["scanned_at"] = cache->saved_at;
    out["auto_rescan"] = auto_->running();
    out["interval"] = setting("interval");
    out["autostart"] = autostart::is_enabled();
    out["connect_on_start"] = setting("connect_on_start");
    out["discover"] = setting("discover");
    out["kill_switch"] = setting("kill_switch");
    out["double_hop"] = setting("double_hop");
    out["second_hop"] = std::move(hop);
    out["second_hop_skipped"] = setting("double_hop") == true && second_hop_skipped();
    out["second_hop_active"] = connected && status.value("second_hop", false);
    out["last_scan"] = std::move(last_scan);
    return out;
}

std::string VpnApp::title() {
    if (std::string now = busy(); !now.empty()) return "larkway — " + now;
    const Json status = session();
    if (!status.value("running", false)) return "larkway — не подключено";
    if (status.value("blocking", false)) return "larkway — интернет перекрыт: VPN не отвечает";
    const std::string mode = status.value("mode", "") == "tun" ? "TUN" : "прокси";
    return "larkway — " + mode + ": " + current_location(status)["name"].get<std::string>();
}

// --- background jobs ---

void VpnApp::run_claimed(const std::string& label, const std::function<void()>& job) {
    set_busy(label);
    try {
        job();
    } catch (const std::exception& e) {
        log().exception("задача «" + label + "» упала");
        notify("Ошибка: " + text_of(e));
    } catch (...) {
        log().exception("задача «" + label + "» упала");
        notify("Ошибка: ?");
    }
    {
        std::lock_guard lock(state_mutex_);
        busy_.clear();
    }
    job_flag_.store(false);
    changed();
}

void VpnApp::run_bg(const std::string& label, std::function<void()> job) {
    if (job_flag_.exchange(true)) {
        notify("Уже выполняется: " + busy());
        return;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(jobs_mutex_);
    // Threads of jobs that have ended are joined here, so they never pile up.
    std::erase_if(jobs_, [](JobThread& done) {
        if (!done.ended->load()) return false;
        done.thread.join();
        return true;
    });
    try {
        jobs_.push_back({start_thread("job-" + label,
                                      [this, label, job = std::move(job), ended] {
                                          run_claimed(label, job);
                                          ended->store(true);
                                      }),
                         ended});
    } catch (...) {
        job_flag_.store(false);
        throw;
    }
}

bool VpnApp::run_now(const std::string& label, const std::function<void()>& job) {
    if (job_flag_.exchange(true)) {
        notify("Уже выполняется: " + busy());
        return false;
    }
    bool failed = false;
    run_claimed(label, [&] {
        try {
            job();
        } catch (...) {
            failed = true;
            throw;
        }
    });
    return !failed;
}

// --- engine and scans ---

bool VpnApp::engine_ready() const {
    try {
        engine::engine_path();
        return true;
    } catch (const EngineMissing&) {
        return false;
    }
}

bool VpnApp::ensure_engine() {
    if (engine_ready()) return true;
    notify("Первый запуск: скачиваю движок sing-box, ~45 МБ...");
    try {
        engine::install_engine();
    } catch (const IoError& e) {
        notify(std::string("Не удалось скачать движок: ") + e.what());
        return false;
    }
    notify("Движок установлен");
    return true;
}

testing::ForegroundOutcome VpnApp::scan(const ScanRequest& request) {
    struct Counters {
        std::size_t done = 0, alive = 0, total = 0;
        double last_text = 0;
        bool any = false;
    } counts;
    Counters* counters = &counts;
    counters->total = static_cast<std::size_t>(request.limit);
    std::mutex counters_mutex;

    testing::TestOptions options = system_.scan_options;
    if (request.hold_s) options.hold_s = *request.hold_s;
    testing::ScanParams params;
    params.limit = request.limit;
    params.discover = request.allow_discovery && setting_flag("discover");
    params.stage = [this](const std::string& text) { set_busy(text); };
    params.ready = [&](std::size_t count) {
        {
            std::lock_guard lock(counters_mutex);
            counters->total = count;
        }
        if (request.on_ready) request.on_ready(count);
    };
    params.progress = [&](const Result& r) {
        std::string text;
        {
            std::lock_guard lock(counters_mutex);
            ++counters->done;
            if (r.alive) ++counters->alive;
            const double now = monotonic_s();
            if (!counters->any || now - counters->last_text >= PROGRESS_INTERVAL_S) {
                counters->any = true;
                counters->last_text = now;
                text = progress_text(counters->done, counters->total, counters->alive);
            }
        }
        if (!text.empty()) set_busy(text);
        if (request.on_result) request.on_result(r);
    };
    testing::ForegroundOutcome outcome =
        testing::foreground_scan(engine::engine_path(), options, std::move(params));
    {
        // The library stored the summary in the file; the controller's map follows.
        std::lock_guard lock(settings_mutex_);
        settings_["last_scan"] = outcome.summary;
    }
    return outcome;
}

void VpnApp::bootstrap() {
    if (!ensure_engine()) return;
    notify("Ищу рабочие узлы — это займёт несколько минут...");
    const std::size_t alive = scan().alive;
    if (alive > 0)
        notify("Готово: " + std::to_string(alive) + " рабочих узлов. Можно подключаться.");
    else
        notify("Рабочих узлов не нашлось — попробуй «Обновить узлы» позже.");
}

// --- events of the watchers ---

void VpnApp::on_watch_event(const std::string&, const std::string& message) {
    notify(message);
}

void VpnApp::on_rescan_event(const std::string& kind, const std::string& message) {
    if (kind == "scanning") {
        set_busy(message);
        return;
    }
    {
        std::lock_guard lock(state_mutex_);
        busy_.clear();
    }
    if (kind == "reconnected" || kind == "error")
        notify(message);
    else
        changed();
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
    connection::StrayStop outcome = system_.stop_stray_engines ? system_.stop_stray_engines()
                                                               : connector_.stop_stray_engines();
    if (outcome.stopped > 0)
        notify("Остановил VPN, оставшийся от прошлого запуска, — интернет восстановлен");
    if (outcome.failed.empty()) return false;
    notify("От прошлого запуска остался VPN с правами администратора — перезапускаюсь с правами, "
           "чтобы его отключить");
    if (relaunch_as_admin(false)) return true;
    notify(std::string("Права не выданы. Отключите вручную: ") + osinfo::KILL_ENGINE_HINT);
    return false;
}

void VpnApp::start(bool connect_now) {
    if (!settings_notice_.empty()) notify(settings_notice_);
    if (stop_stray_engines()) return;
    if (auto port = connector_.orphaned_proxy_port()) {
        connector_.stop();
        notify("Снял зависший прокси 127.0.0.1:" + std::to_string(*port) +
               " — интернет восстановлен");
    }
    try {
        autostart::refresh();
    } catch (const IoError&) {
        log().log(logs::Level::Warning, "не удалось обновить команду автозапуска",
                  std::current_exception());
    }
    start_watchers(setting_flag("auto_rescan"));
    if (!engine_ready() || ranked().empty()) {
        run_bg("первичная настройка", [this] { bootstrap(); });
        return;
    }
    if (connect_now || (setting_flag("connect_on_start") && !session().value("running", false)))
        connect();
}

void VpnApp::start_watchers(bool auto_rescan) {
    watch_->start();
    if (auto_rescan) auto_->start();
}

bool VpnApp::shutdown() {
    watch_->stop();
    auto_->stop();
    try {
        connector_.stop();
    } catch (const PermissionError&) {
        log().warning("движок запущен с правами администратора — остановить его нельзя");
        return false;
    } catch (const std::exception&) {
        log().exception("не удалось остановить подключение при выходе");
    }
    return true;
}

}  // namespace larkway::app
