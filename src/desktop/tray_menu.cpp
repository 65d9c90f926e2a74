#include "desktop/tray_menu.h"

#include "app/actions.h"
#include "app/app.h"
#include "connection/scheduler.h"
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
    locations.push_back({Kind::radio,
                         "Авто — лучшие узлы",
                         true,
                         state.location.empty(),
                         false,
                         act("set_location", ""),
                         {}});
    int listed = 0;
    for (const probing::Location& place : state.locations) {
        if (listed++ == MENU_LOCATIONS) break;
        locations.push_back(
            {Kind::radio,
             place.code + " \u00b7 " + place.name + " (" + std::to_string(place.nodes) + ")",
             true,
             state.location == place.code,
             false,
             act("set_location", place.code),
             {}});
    }

    std::vector<MenuItem> modes;
    modes.push_back({Kind::radio,
                     "Системный прокси",
                     true,
                     state.mode == Mode::proxy,
                     false,
                     act("set_mode", mode_text(Mode::proxy)),
                     {}});
    if (state.tun_supported)
        modes.push_back({Kind::radio,
                         "TUN — весь трафик",
                         true,
                         state.mode == Mode::tun,
                         false,
                         act("set_mode", mode_text(Mode::tun)),
                         {}});

    std::vector<MenuItem> menu;
    menu.push_back({Kind::action, "Открыть окно", true, false, true, open_window, {}});
    menu.push_back({Kind::status, state.title(), false, false, false, {}, {}});
    if (state.engine_missing) {
        menu.push_back(
            {Kind::status, "Движок sing-box не установлен", false, false, false, {}, {}});
        menu.push_back({Kind::action,
                        "Скачать движок снова",
                        state.busy.empty(),
                        false,
                        false,
                        act("retry_engine"),
                        {}});
    }
    menu.push_back({Kind::separator, "", true, false, false, {}, {}});
    // Without an engine there is nothing to connect with: the download above comes first.
    menu.push_back({Kind::action,
                    "Подключить",
                    !running && !state.engine_missing,
                    false,
                    false,
                    act("connect"),
                    {}});
    menu.push_back({Kind::action, "Отключить", running, false, false, act("disconnect"), {}});
    menu.push_back({Kind::submenu, "Локация", true, false, false, {}, std::move(locations)});
    menu.push_back({Kind::separator, "", true, false, false, {}, {}});
    menu.push_back({Kind::submenu, "Режим", true, false, false, {}, std::move(modes)});
    menu.push_back({Kind::action, "Обновить узлы", true, false, false, act("rescan"), {}});
    menu.push_back({Kind::check,
                    "Автообновление узлов " + interval_words(state.interval.duration),
                    true,
                    state.auto_rescan,
                    false,
                    act("toggle_auto"),
                    {}});
    // Where the window cannot open (no WebView2 runtime), the tray is the only way to it.
    menu.push_back({Kind::check,
                    "Запускать при входе в систему",
                    true,
                    state.autostart,
                    false,
                    act("toggle_autostart"),
                    {}});
    menu.push_back({Kind::separator, "", true, false, false, {}, {}});
    menu.push_back(
        {Kind::action, "Собрать отчёт о проблеме", true, false, false, act("build_report"), {}});
    menu.push_back({Kind::action, "Открыть папку", true, false, false, act("open_folder"), {}});
    menu.push_back({Kind::action, "Выход", true, false, false, quit, {}});
    return menu;
}

}  // namespace larkway::desktop::tray
