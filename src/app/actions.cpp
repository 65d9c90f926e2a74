#include "app/actions.h"

#include <array>

#include "app/app.h"

namespace larkway::app {
namespace {

constexpr unsigned EVERYWHERE = PAGE | TRAY | API;
constexpr unsigned WINDOW_AND_TRAY = PAGE | TRAY;

const std::array<Action, 16> TABLE = {{
    {"connect", EVERYWHERE, [](VpnApp& a, const ActionArgs& x) { a.connect(x.browser_only); }},
    {"disconnect", EVERYWHERE, [](VpnApp& a, const ActionArgs&) { a.disconnect(); }},
    {"set_location", EVERYWHERE,
     [](VpnApp& a, const ActionArgs& x) { a.set_location(x.text, x.browser_only); }},
    {"rescan", WINDOW_AND_TRAY, [](VpnApp& a, const ActionArgs&) { a.rescan(); }},
    {"set_mode", WINDOW_AND_TRAY,
     [](VpnApp& a, const ActionArgs& x) {
         // A text that names no mode changes nothing.
         if (const std::optional<Mode> mode = parse_mode(x.text)) a.set_mode(*mode);
     }},
    {"toggle_auto", WINDOW_AND_TRAY, [](VpnApp& a, const ActionArgs&) { a.toggle_auto(); }},
    {"build_report", WINDOW_AND_TRAY, [](VpnApp& a, const ActionArgs&) { a.build_report(); }},
    {"open_folder", WINDOW_AND_TRAY, [](VpnApp& a, const ActionArgs&) { a.open_folder(); }},
    {"toggle_autostart", WINDOW_AND_TRAY,
     [](VpnApp& a, const ActionArgs&) { a.toggle_autostart(); }},
    {"toggle_double_hop", PAGE, [](VpnApp& a, const ActionArgs&) { a.toggle_double_hop(); }},
    {"register_warp", PAGE, [](VpnApp& a, const ActionArgs&) { a.register_warp(); }},
    {"forget_second_hop", PAGE, [](VpnApp& a, const ActionArgs&) { a.forget_second_hop(); }},
    {"toggle_kill_switch", PAGE, [](VpnApp& a, const ActionArgs&) { a.toggle_kill_switch(); }},
    {"toggle_discover", PAGE, [](VpnApp& a, const ActionArgs&) { a.toggle_discover(); }},
    {"toggle_connect_on_start", PAGE,
     [](VpnApp& a, const ActionArgs&) { a.toggle_connect_on_start(); }},
    // The engine's download again, after it failed.
    {"retry_engine", WINDOW_AND_TRAY, [](VpnApp& a, const ActionArgs&) { a.install_engine(); }},
}};

}  // namespace

std::span<const Action> actions() {
    return TABLE;
}

const Action* find_action(std::string_view name, FrontEnd front_end) {
    for (const Action& action : actions())
        if (action.name == name && (action.offered & front_end) != 0) return &action;
    return nullptr;
}

bool run_action(VpnApp& app, std::string_view name, FrontEnd front_end, const ActionArgs& args) {
    const Action* action = find_action(name, front_end);
    if (!action) return false;
    action->run(app, args);
    return true;
}

}  // namespace larkway::app
