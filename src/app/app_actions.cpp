// The controller's user actions: connect and disconnect, the location, rescans, the mode, the
// switches, the second hop, the report and the app folder. Every outcome reaches the user as a
// notification; long actions run as jobs, one at a time.
#include <exception>
#include <filesystem>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "app/app.h"
#include "app/autostart.h"
#include "app/report.h"
#include "engine/install.h"
#include "testing/locations.h"
#include "testing/ranker.h"

namespace larkway::app {

namespace fs = std::filesystem;
namespace hop = connection::second_hop;

bool VpnApp::is_browser_only() const {
    const Json status = session();
    return status.value("running", false) && status.value("mode", "") == "proxy" &&
           !status.value("system_proxy", false);
}

// --- connect and disconnect ---

void VpnApp::connect(std::optional<bool> browser_only) {
    const bool only_browser = browser_only.value_or(is_browser_only());
    run_bg("подключаюсь", [this, only_browser] { connect_job(only_browser); });
}

std::optional<Json> VpnApp::connect_verified(const std::string& mode, bool set_system_proxy,
                                             const ConnectRequest& request) {
    const Lists lists = country_lists();
    connection::VerifiedConnectOptions options;
    options.pool_size = pool_size();
    options.prefer = lists.prefer;
    options.exclude = lists.exclude;
    options.mode = mode;
    options.system_proxy = set_system_proxy;
    options.country = request.country ? testing::upper_code(*request.country) : location();
    // The second hop as the watchers have it, for the country actually asked for.
    if (setting_flag("double_hop") && !testing::LOCAL_SITES().contains(options.country))
        options.second_hop = hop::load();
    options.port = request.port.value_or(system_.proxy_port);
    options.probe = system_.stable_probe;
    options.on_event = [this](const std::string&, const std::string& message) { notify(message); };
    try {
        return connection::connect_verified(options, connector_);
    } catch (const ConnectionError& e) {
        if (std::string(e.what()) == connection::NO_NODE_CARRIES_TRAFFIC) return std::nullopt;
        throw;
    }
}

bool VpnApp::connect_job(bool browser_only, const ConnectRequest& request) {
    if (!ensure_engine()) return false;
    if (ranked().empty()) {
        notify("Узлов пока нет — сканирую, это несколько минут...");
        scan();
        if (ranked().empty()) {
            notify("Живых узлов не нашлось. Попробуй позже.");
            return false;
        }
    }
    std::string mode = browser_only ? "proxy" : setting_text("mode");
    if (mode != "tun" || !system_.connector.tun_supported) mode = "proxy";
    const bool system_proxy = mode == "proxy" && !browser_only;
    if (mode == "tun" && !system_.connector.is_admin()) {
        notify("Режим TUN требует прав администратора — перезапускаю");
        if (!relaunch_as_admin(true)) {
            save_setting("mode", "proxy");
            notify("Права администратора не выданы — остаюсь в режиме прокси");
        }
        return false;
    }
    std::optional<Json> record = connect_verified(mode, system_proxy, request);
    if (!record) {
        notify("Узлы из кеша больше не работают — ищу свежие...");
        scan();
        record = connect_verified(mode, system_proxy, request);
    }
    if (!record) {
        notify("Рабочих узлов сейчас нет. Интернет работает напрямую, попробуй позже.");
        return false;
    }
    const Json fresh = session();
    std::string name;
    if (fresh.value("running", false)) {
        name = current_location(fresh)["name"].get<std::string>();
    } else if (auto nodes = record->find("nodes");
               nodes != record->end() && nodes->is_array() && !nodes->empty()) {
        name = (*nodes)[0].value("endpoint", "");
    }
    notify("Подключено: " + name);
    return true;
}

void VpnApp::disconnect() {
    run_bg("отключаюсь", [this] { disconnect_job(); });
}

bool VpnApp::disconnect_job() {
    bool stopped = false;
    try {
        stopped = connector_.stop();
    } catch (const PermissionError&) {
        notify("Нужны права администратора — перезапускаю");
        if (!relaunch_as_admin(false)) notify("Права администратора не выданы — TUN остался включён");
        return false;
    }
    notify(stopped ? "Отключено" : "Подключения не было");
    return stopped;
}

// --- location, scans and mode ---

void VpnApp::set_location(const std::string& code, std::optional<bool> browser_only) {
    const std::string upper = testing::upper_code(code);
    if (std::string now = busy(); !now.empty()) {
        notify("Подожди, сейчас идёт: " + now);
        return;
    }
    if (upper != testing::AUTO && ranked(upper).empty()) {
        notify(testing::country_name(upper) + ": живых узлов нет — обнови узлы");
        return;
    }
    save_setting("location", upper);
    watch_->set_country(upper);
    auto_->set_country(upper);
    sync_second_hop();
    if (second_hop_skipped() && setting_flag("double_hop"))
        notify(testing::country_name(upper) +
               ": двойная защита для этой страны отключается — второй туннель не даёт местного IP");
    connect(browser_only);
}

void VpnApp::rescan() {
    run_bg("сканирую", [this] { rescan_job(); });
}

std::optional<testing::ForegroundOutcome> VpnApp::rescan_job(const ScanRequest& request) {
    if (!ensure_engine()) return std::nullopt;
    testing::ForegroundOutcome outcome = scan(request);
    notify("Готово: живых узлов " + std::to_string(outcome.summary["alive"].get<long long>()) +
           ", источников с узлами " +
           std::to_string(outcome.summary["working_sources"].get<long long>()) + " из " +
           std::to_string(outcome.summary["sources"].get<long long>()));
    return outcome;
}

void VpnApp::set_mode(const std::string& mode) {
    if (mode == setting_text("mode")) return;
    if (mode == "tun" && !system_.connector.tun_supported) {
        notify("Режим «весь трафик» на этой системе появится позже — работает прокси");
        return;
    }
    save_setting("mode", mode);
    if (session().value("running", false))
        connect();
    else
        changed();
}

// --- switches ---

void VpnApp::toggle_auto() {
    if (auto_->running()) {
        auto_->stop();
        save_setting("auto_rescan", false);
        notify("Автообновление узлов выключено");
    } else {
        auto_->start();
        save_setting("auto_rescan", true);
        notify("Автообновление узлов каждые " + setting_text("interval"));
    }
}

void VpnApp::toggle_autostart() {
    notify(autostart::toggle() ? osinfo::AUTOSTART_ON_NOTE : "Автозапуск выключен");
}

void VpnApp::reconnect_if_running() {
    if (session().value("running", false))
        connect();
    else
        changed();
}

void VpnApp::toggle_double_hop() {
    const bool on = !setting_flag("double_hop");
    if (on && !hop::load()) {
        notify("Сначала выберите WireGuard-конфиг или получите WARP");
        changed();
        return;
    }
    save_setting("double_hop", on);
    sync_second_hop();
    reconnect_if_running();
}

void VpnApp::import_second_hop(const std::string& path) {
    hop::Profile profile;
    try {
        profile = hop::import_conf(files::path_from_text(path));
    } catch (const SecondHopError& e) {
        notify(std::string("Конфиг не подошёл: ") + e.what());
        return;
    } catch (const IoError& e) {
        notify(std::string("Конфиг не подошёл: ") + e.what());
        return;
    }
    notify("Второй туннель: " + profile.label + " (" + profile.peer_host + ")");
    sync_second_hop();
    if (setting_flag("double_hop"))
        reconnect_if_running();
    else
        changed();
}

void VpnApp::register_warp() {
    run_bg("получаю WARP", [this] {
        if (!ensure_engine()) return;
        try {
            hop::register_warp(engine::engine_path());
        } catch (const SecondHopError& e) {
            notify(e.what());
            return;
        }
        notify("WARP получен — включите «Двойная защита»");
        sync_second_hop();
    });
}

void VpnApp::forget_second_hop() {
    hop::forget();
    save_setting("double_hop", false);
    sync_second_hop();
    notify("Профиль второго туннеля удалён");
    reconnect_if_running();
}

void VpnApp::toggle_kill_switch() {
    const bool on = !setting_flag("kill_switch");
    watch_->set_kill_switch(on);
    save_setting("kill_switch", on);
    changed();
}

void VpnApp::toggle_discover() {
    const bool on = !setting_flag("discover");
    auto_->set_discover(on);
    save_setting("discover", on);
    changed();
}

void VpnApp::toggle_connect_on_start() {
    save_setting("connect_on_start", !setting_flag("connect_on_start"));
    changed();
}

// --- report and folder ---

void VpnApp::build_report() {
    run_bg("собираю отчёт", [this] { report_job(); });
}

fs::path VpnApp::report_job() {
    fs::path file = report::build();
    notify("Отчёт собран: " + files::path_text(file.filename()) + " — открываю папку");
    if (system_.open_folder) system_.open_folder(file.parent_path());
    return file;
}

void VpnApp::mark_hint_shown() {
    save_setting("hint_shown", true);
}

void VpnApp::open_folder() {
    if (system_.open_folder) system_.open_folder(paths::app_dir());
}

}  // namespace larkway::app
