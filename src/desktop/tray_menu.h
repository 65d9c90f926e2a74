// What the tray icon shows, apart from how a system draws it: the colour for the state and the
// menu, rebuilt on every change from the controller. Every item only calls the controller or
// the desktop's open-window and quit callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "desktop/icon.h"

namespace larkway::app {
class VpnApp;
struct AppState;
}  // namespace larkway::app

namespace larkway::desktop {

namespace tray {

// Countries listed in the location submenu besides the automatic choice.
inline constexpr int MENU_LOCATIONS = 12;

struct MenuItem {
    enum class Kind { action, status, separator, submenu, radio, check };
    // Built with the fields named, every one with its default, so no flag goes unnamed.
    Kind kind = Kind::action;
    std::string label = {};
    bool enabled = true;
    bool checked = false;
    bool is_default = false;  // opened by a click on the icon where the system allows
    std::function<void()> action = {};
    std::vector<MenuItem> children = {};
};

// A rescan interval as the menu says it: "каждые 30 мин", "каждый час", "каждые 2 ч".
std::string interval_words(std::chrono::seconds interval);

// Amber while busy or blocking, green while connected, grey otherwise.
icon::Colour colour_of(const app::AppState& state);

// The menu for a published state, top to bottom; its items run the tray's actions of the
// shared action table on `app`, or the desktop's open-window and quit.
std::vector<MenuItem> build_menu(app::VpnApp& app, const app::AppState& state,
                                 const std::function<void()>& open_window,
                                 const std::function<void()>& quit);

}  // namespace tray
}  // namespace larkway::desktop
