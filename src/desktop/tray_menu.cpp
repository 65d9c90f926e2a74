#include "desktop/tray_menu.h"

#include "app/app.h"
#include "testing/locations.h"

namespace larkway::desktop::tray {

using Kind = MenuItem::Kind;

icon::Colour colour_of(const Json& snapshot) {
    if (!snapshot.value("busy", "").empty() || snapshot.value("blocked", false)) return icon::AMBER;
    return snapshot.value("connected", false) ? icon::GREEN : icon::GREY;
}

std::vector<MenuItem> build_menu(app::VpnApp& app, const Json& snapshot, const std::string& title,
                                 const std::function<void()>& open_window,
                                 const std::function<void()>& quit) {
    const bool running = snapshot["connected"].get<bool>();
    const std::string selected = snapshot["location"].get<std::string>();
    app::VpnApp* a = &app;

    std::vector<MenuItem> locations;
    locations.push_back({Kind::radio, "Авто — лучшие узлы", true, selected.empty(), false,
                         [a] { a->set_location(""); }, {}});
    int listed = 0;
    for (const Json& place : snapshot["locations"]) {
        if (listed++ == MENU_LOCATIONS) break;
        const std::string code = place["code"].get<std::string>();
        locations.push_back({Kind::radio,
                             code + " \u00b7 " + place["name"].get<std::string>() + " (" +
                                 std::to_string(place["nodes"].get<int>()) + ")",
                             true, selected == code, false, [a, code] { a->set_location(code); }, {}});
    }

    const std::string mode = snapshot["mode"].get<std::string>();
    std::vector<MenuItem> modes;
    modes.push_back({Kind::radio, "Системный прокси", true, mode == "proxy", false,
                     [a] { a->set_mode("proxy"); }, {}});
    if (snapshot["tun_supported"].get<bool>())
        modes.push_back({Kind::radio, "TUN — весь трафик", true, mode == "tun", false,
                         [a] { a->set_mode("tun"); }, {}});

    std::vector<MenuItem> menu;
    menu.push_back({Kind::action, "Открыть окно", true, false, true, open_window, {}});
    menu.push_back({Kind::status, title, false, false, false, {}, {}});
    menu.push_back({Kind::separator, "", true, false, false, {}, {}});
    menu.push_back({Kind::action, "Подключить", !running, false, false, [a] { a->connect(); }, {}});
    menu.push_back({Kind::action, "Отключить", running, false, false, [a] { a->disconnect(); }, {}});
    menu.push_back({Kind::submenu, "Локация", true, false, false, {}, std::move(locations)});
    menu.push_back({Kind::separator, "", true, false, false, {}, {}});
    menu.push_back({Kind::submenu, "Режим", true, false, false, {}, std::move(modes)});
    menu.push_back({Kind::action, "Обновить узлы", true, false, false, [a] { a->rescan(); }, {}});
    menu.push_back({Kind::check,
                    "Автообновление узлов (" + snapshot["interval"].get<std::string>() + ")", true,
                    snapshot["auto_rescan"].get<bool>(), false, [a] { a->toggle_auto(); }, {}});
    menu.push_back({Kind::separator, "", true, false, false, {}, {}});
    menu.push_back({Kind::action, "Собрать отчёт о проблеме", true, false, false,
                    [a] { a->build_report(); }, {}});
    menu.push_back({Kind::action, "Открыть папку", true, false, false, [a] { a->open_folder(); }, {}});
    menu.push_back({Kind::action, "Выход", true, false, false, quit, {}});
    return menu;
}

}  // namespace larkway::desktop::tray
