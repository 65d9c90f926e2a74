#include "desktop/tray_menu.h"

#include "app/actions.h"
#include "app/app.h"
#include "connection/failover/auto_rescan.h"
#include "probing/locations.h"

namespace larkway::desktop::tray {

using Kind = MenuItem::Kind;

std::string interval_words(std::chrono::seconds interval) {
    const long long seconds = interval.count();
    if (seconds % 3600 == 0) {
        const int hours = seconds / 3600;
        return hours == 1 ? "каждый час" : "каждые " + std::to_string(hours) + " ч";
    }
    if (seconds % 60 == 0) {
        const int minutes = seconds / 60;
        return minutes == 1 ? "каждую минуту" : "каждые " + std::to_string(minutes) + " мин";
    }
    return "каждые " + std::to_string(seconds) + " с";
}

icon::Colour colour_of(const app::AppState& state) {
    if (!state.busy.empty() || state.blocked()) return icon::AMBER;
    return state.connected() ? icon::GREEN : icon::GREY;
}

std::vector<MenuItem> build_menu(app::VpnApp& app, const app::AppState& state,
                                 const std::function<void()>& open_window,
                                 const std::function<void()>& quit) {
    app::VpnApp* a = &app;
    // An item that runs one of the tray's actions of the shared table.
    auto act = [a](std::string name, std::string text = {}) {
        return [a, name = std::move(name), text = std::move(text)] {
            app::run_action(*a, name, app::TRAY, {text, std::nullopt});
        };
    };
    const bool running = state.connected();

    std::vector<MenuItem> locations;
    locations.push_back({.kind = Kind::radio,
                         .label = "Авто — лучшие узлы",
                         .checked = state.location.empty(),
                         .action = act("set_location", "")});
    int listed = 0;
    for (const probing::Location& place : state.locations) {
        if (listed++ == MENU_LOCATIONS) break;
        locations.push_back({.kind = Kind::radio,
                             .label = place.code + " \u00b7 " + place.name + " (" +
                                      std::to_string(place.nodes) + ")",
                             .checked = state.location == place.code,
                             .action = act("set_location", place.code)});
    }

    std::vector<MenuItem> modes;
    modes.push_back({.kind = Kind::radio,
                     .label = "Системный прокси",
                     .checked = state.mode == Mode::proxy,
                     .action = act("set_mode", mode_text(Mode::proxy))});
    if (state.tun_supported)
        modes.push_back({.kind = Kind::radio,
                         .label = "TUN — весь трафик",
                         .checked = state.mode == Mode::tun,
                         .action = act("set_mode", mode_text(Mode::tun))});

    const MenuItem separator{.kind = Kind::separator};
    std::vector<MenuItem> menu;
    menu.push_back({.label = "Открыть окно", .is_default = true, .action = open_window});
    menu.push_back({.kind = Kind::status, .label = state.title(), .enabled = false});
    if (state.engine_missing) {
        menu.push_back(
            {.kind = Kind::status, .label = "Движок sing-box не установлен", .enabled = false});
        menu.push_back({.label = "Скачать движок снова",
                        .enabled = state.busy.empty(),
                        .action = act("retry_engine")});
    }
    menu.push_back(separator);
    // Without an engine there is nothing to connect with: the download above comes first.
    menu.push_back({.label = "Подключить",
                    .enabled = !running && !state.engine_missing,
                    .action = act("connect")});
    menu.push_back({.label = "Отключить", .enabled = running, .action = act("disconnect")});
    menu.push_back({.kind = Kind::submenu, .label = "Локация", .children = std::move(locations)});
    menu.push_back(separator);
    menu.push_back({.kind = Kind::submenu, .label = "Режим", .children = std::move(modes)});
    menu.push_back({.label = "Обновить узлы", .action = act("rescan")});
    menu.push_back({.kind = Kind::check,
                    .label = "Автообновление узлов " + interval_words(state.interval.duration),
                    .checked = state.auto_rescan,
                    .action = act("toggle_auto")});
    // Where the window cannot open (no WebView2 runtime), the tray is the only way to it.
    menu.push_back({.kind = Kind::check,
                    .label = "Запускать при входе в систему",
                    .checked = state.autostart,
                    .action = act("toggle_autostart")});
    menu.push_back(separator);
    menu.push_back({.label = "Собрать отчёт о проблеме", .action = act("build_report")});
    menu.push_back({.label = "Открыть папку", .action = act("open_folder")});
    menu.push_back({.label = "Выход", .action = quit});
    return menu;
}

}  // namespace larkway::desktop::tray
