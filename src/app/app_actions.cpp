// The controller's user actions: connect and disconnect, the location, rescans, the mode, the
// switches, the second hop, the engine, the report and the app folder. Each public call posts
// its work to the controller thread and returns; long actions run as jobs, one at a time, and
// every outcome reaches the user as a notification.
#include <exception>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/autostart.h"
#include "app/event_text.h"
#include "app/report.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "engine/install.h"
#include "probing/locations.h"
#include "probing/ranker.h"

namespace larkway::app {

namespace fs = std::filesystem;
namespace hop = connection::second_hop;

namespace {

const logs::Logger& log() {
    return logs::get("app");
}

}  // namespace

// --- connect and disconnect ---

void VpnApp::connect(std::optional<bool> browser_only) {
    post([this, browser_only] { do_connect(browser_only); });
}

void VpnApp::do_connect(std::optional<bool> browser_only) {
    assert_on_controller();
    // Left open, the new connection takes the kind of the current session.
    const bool only_browser = browser_only.value_or(state()->browser_only());
    start_job("подключаюсь",
              [this, only_browser](std::stop_token stop) { connect_job(stop, only_browser); });
}

std::optional<connection::Session> VpnApp::connect_verified(Mode mode, bool set_system_proxy,
                                                            bool protect,
                                                            const ConnectRequest& request,
                                                            std::stop_token stop) {
    const Lists lists = country_lists();
    const state::Settings s = settings();
    connection::VerifiedConnectOptions options;
    options.pool_size = static_cast<std::size_t>(s.top);
    options.prefer = lists.prefer;
    options.exclude = lists.exclude;
    options.mode = mode;
    options.system_proxy = set_system_proxy;
    options.country = probing::upper_code(request.country.value_or(s.location));
    // The second hop as the watchers have it, for the country actually asked for.
    if (s.double_hop && !probing::LOCAL_SITES().contains(options.country))
        options.second_hop = hop::load();
    options.port = request.port.value_or(system_.proxy_port);
    options.probe = system_.stable_probe;
    options.on_event = [this](const connection::FailoverEvent& event) {
        notify(event_text(event));
    };
    options.block_on_failure = protect;
    options.stop = stop;
    try {
        return connection::connect_verified(options, connector_);
    } catch (const connection::NoWorkingPool& e) {
        // A second hop that never stood is not the nodes' fault: no rescan, its words.
        if (e.second_hop_down()) throw;
        return std::nullopt;
    }
}

bool VpnApp::connect_job(std::stop_token stop, bool browser_only, const ConnectRequest& request) {
    if (request.mode == Mode::tun && !system_.connector.tun_supported) {
        const std::string& why = system_.connector.tun_unavailable;
        notify("Режим «весь трафик» недоступен" + (why.empty() ? " на этой системе" : ": " + why) +
               " — подключись в режиме прокси");
        return false;
    }
    if (!ensure_engine(stop)) return false;
    if (ranked().empty()) {
        notify("Узлов пока нет — сканирую, это несколько минут...");
        scan(stop);
        if (ranked().empty()) {
            notify("Живых узлов не нашлось. Попробуй позже.");
            return false;
        }
    }
    const state::Settings s = settings();
    const Mode mode = !browser_only && request.mode.value_or(s.mode) == Mode::tun &&
                              system_.connector.tun_supported
                          ? Mode::tun
                          : Mode::proxy;
    const bool system_proxy = mode == Mode::proxy && !browser_only;
    if (mode == Mode::tun && !system_.connector.is_admin()) {
        notify("Режим TUN требует прав администратора — перезапускаю");
        if (!relaunch_as_admin(true)) {
            post([this] { save_settings({.mode = Mode::proxy}); });
            notify("Права администратора не выданы — остаюсь в режиме прокси");
        }
        return false;
    }
    // A connection that exists (running, blocked or being recovered) is protected: with the
    // kill switch on, a reconnect that finds no working node keeps the port blocked rather
    // than letting traffic leave with the real address. A first connect has nothing to keep.
    const bool protect = s.kill_switch && session().session.has_value();
    std::optional<connection::Session> record;
    try {
        record = connect_verified(mode, system_proxy, protect, request, stop);
        if (!record) {
            notify("Узлы из кеша больше не работают — ищу свежие...");
            scan(stop);
            record = connect_verified(mode, system_proxy, protect, request, stop);
        }
    } catch (const connection::NoWorkingPool& e) {
        notify(std::string("Ошибка: ") + e.what());
    } catch (const PermissionError& e) {
        // The rights were asked for at the start (polkit) and not given: proxy mode it is.
        if (mode != Mode::tun) throw;
        post([this] { save_settings({.mode = Mode::proxy}); });
        notify(e.what());
        return false;
    }
    if (!record) {
        notify(protect ? BLOCKED_MESSAGE
                       : "Рабочих узлов сейчас нет. Интернет работает напрямую, попробуй позже.");
        return false;
    }
    const connection::Status fresh = session();
    std::string name;
    if (fresh.running)
        name = current_location(fresh).value_or(Country{}).name;
    else if (!record->nodes.empty())
        name = record->nodes.front().endpoint;
    notify("Подключено: " + name);
    return true;
}

void VpnApp::disconnect() {
    post([this] { start_job("отключаюсь", [this](std::stop_token) { disconnect_job(); }); });
}

bool VpnApp::disconnect_job() {
    bool stopped = false;
    try {
        stopped = connector_.stop();
    } catch (const PermissionError&) {
        notify("Нужны права администратора — перезапускаю");
        if (!relaunch_as_admin(false))
            notify("Права администратора не выданы — TUN остался включён");
        return false;
    }
    notify(stopped ? "Отключено" : "Подключения не было");
    return stopped;
}

// --- location, scans and mode ---

void VpnApp::set_location(const std::string& code, std::optional<bool> browser_only) {
    post([this, code, browser_only] { do_set_location(code, browser_only); });
}

void VpnApp::do_set_location(const std::string& code, std::optional<bool> browser_only) {
    assert_on_controller();
    if (closing_) return;
    const std::string upper = probing::upper_code(code);
    if (const std::string now = job_busy_.empty() ? rescan_busy_ : job_busy_; !now.empty()) {
        do_notify("Подожди, сейчас идёт: " + now);
        return;
    }
    if (upper != probing::AUTO && ranked(upper).empty()) {
        do_notify(probing::country_name(upper) + ": живых узлов нет — обнови узлы");
        return;
    }
    save_settings({.location = upper});
    preferences_->set_country(upper);
    sync_second_hop();
    if (second_hop_skipped() && settings().double_hop)
        do_notify(
            probing::country_name(upper) +
            ": двойная защита для этой страны отключается — второй туннель не даёт местного IP");
    do_connect(browser_only);
}

void VpnApp::rescan() {
    post([this] { start_job("сканирую", [this](std::stop_token stop) { rescan_job(stop); }); });
}

std::optional<probing::ForegroundOutcome> VpnApp::rescan_job(std::stop_token stop,
                                                             const ScanRequest& request) {
    if (!ensure_engine(stop)) return std::nullopt;
    probing::ForegroundOutcome outcome = scan(stop, request);
    // Nodes the sample left out are said, so that nobody takes them for tested.
    std::string left_out = probing::sample_note(outcome.scan.sampled, outcome.scan.available);
    notify("Готово: живых узлов " + std::to_string(outcome.summary["alive"].get<long long>()) +
           ", источников с узлами " +
           std::to_string(outcome.summary["working_sources"].get<long long>()) + " из " +
           std::to_string(outcome.summary["sources"].get<long long>()) +
           (left_out.empty() ? "" : "; " + left_out));
    return outcome;
}

void VpnApp::set_mode(Mode mode) {
    post([this, mode] { do_set_mode(mode); });
}

void VpnApp::do_set_mode(Mode mode) {
    assert_on_controller();
    if (closing_ || mode == settings().mode) return;
    if (mode == Mode::tun && !system_.connector.tun_supported) {
        const std::string& why = system_.connector.tun_unavailable;
        do_notify(why.empty()
                      ? "Режим «весь трафик» на этой системе появится позже — работает прокси"
                      : "Режим «весь трафик» недоступен: " + why + " — работает прокси");
        return;
    }
    // The choice is recorded with the mode (a key of the file beside the typed settings).
    if (mode == Mode::tun)
        state::update_settings([](Json& stored) { stored[TUN_CHOSEN_KEY] = true; });
    save_settings({.mode = mode});
    reconnect_if_running();
}

// --- switches ---

void VpnApp::toggle_auto() {
    post([this] {
        if (closing_) return;
        if (auto_->running()) {
            // The run under way ends by itself; nothing waits for it here.
            auto_->request_stop();
            save_settings({.auto_rescan = false});
            do_notify("Автообновление узлов выключено");
        } else {
            auto_->start();
            save_settings({.auto_rescan = true});
            do_notify("Автообновление узлов каждые " + settings().interval.text);
        }
    });
}

void VpnApp::toggle_autostart() {
    post([this] {
        try {
            autostart_ = autostart::toggle();
            do_notify(autostart_ ? osinfo::AUTOSTART_ON_NOTE : "Автозапуск выключен");
        } catch (const std::exception& e) {
            do_notify("Автозапуск не переключить: " + std::string(e.what()));
        }
    });
}

void VpnApp::reconnect_if_running() {
    assert_on_controller();
    if (state()->connected() || session().running)
        do_connect(std::nullopt);
    else
        update_soon();
}

void VpnApp::toggle_double_hop() {
    post([this] {
        const bool on = !settings().double_hop;
        if (on && !hop::load()) {
            do_notify("Сначала выберите WireGuard-конфиг или получите WARP");
            return;
        }
        save_settings({.double_hop = on});
        sync_second_hop();
        reconnect_if_running();
    });
}

void VpnApp::import_second_hop(const std::string& path) {
    post([this, path] {
        hop::Profile profile;
        try {
            profile = hop::import_conf(files::path_from_text(path));
        } catch (const SecondHopError& e) {
            do_notify(std::string("Конфиг не подошёл: ") + e.what());
            return;
        } catch (const IoError& e) {
            do_notify(std::string("Конфиг не подошёл: ") + e.what());
            return;
        }
        do_notify("Второй туннель: " + profile.label + " (" + profile.peer_host + ")");
        sync_second_hop();
        if (settings().double_hop)
            reconnect_if_running();
        else
            update_soon();
    });
}

void VpnApp::register_warp() {
    post([this] {
        start_job("получаю WARP", [this](std::stop_token stop) {
            if (!ensure_engine(stop)) return;
            try {
                hop::register_warp(engine::engine_path());
            } catch (const SecondHopError& e) {
                notify(e.what());
                return;
            }
            notify("WARP получен — включите «Двойная защита»");
            post([this] { sync_second_hop(); });
        });
    });
}

void VpnApp::forget_second_hop() {
    post([this] {
        hop::forget();
        save_settings({.double_hop = false});
        sync_second_hop();
        do_notify("Профиль второго туннеля удалён");
        reconnect_if_running();
    });
}

void VpnApp::toggle_kill_switch() {
    post([this] {
        const bool on = !settings().kill_switch;
        watch_->set_kill_switch(on);
        save_settings({.kill_switch = on});
    });
}

void VpnApp::toggle_discover() {
    post([this] {
        const bool on = !settings().discover;
        auto_->set_discover(on);
        save_settings({.discover = on});
    });
}

void VpnApp::toggle_connect_on_start() {
    post([this] { save_settings({.connect_on_start = !settings().connect_on_start}); });
}

// --- the engine ---

void VpnApp::install_engine() {
    post([this] {
        start_job("скачиваю движок", [this](std::stop_token stop) {
            if (engine_ready()) {
                notify("Движок уже установлен");
                return;
            }
            ensure_engine(stop);
        });
    });
}

void VpnApp::install_engine_from(const fs::path& archive) {
    post([this, archive] {
        start_job("устанавливаю движок из файла", [this, archive](std::stop_token) {
            try {
                engine::install_engine_from_file(archive);
            } catch (const IoError& e) {
                engine_failed(std::string("Архив не подошёл: ") + e.what());
                return;
            }
            engine_installed();
        });
    });
}

// --- report and folder ---

void VpnApp::build_report() {
    post([this] { start_job("собираю отчёт", [this](std::stop_token) { report_job(); }); });
}

fs::path VpnApp::report_job() {
    fs::path file = report::build();
    notify("Отчёт собран: " + files::path_text(file.filename()) + " — открываю папку");
    show_folder(file.parent_path());
    return file;
}

void VpnApp::open_folder() {
    show_folder(paths::app_dir());
}

void VpnApp::show_folder(const fs::path& folder) {
    if (!system_.open_folder) return;
    // Through the controller, so that a note sent before comes first; the file manager may
    // take its time to answer, and nothing waits for it.
    post([this, folder] {
        errands_.post([open = system_.open_folder, folder] {
            try {
                open(folder);
            } catch (...) {
                log().exception("папку не открыть");
            }
        });
    });
}

}  // namespace larkway::app
