// What the tray icon shows, apart from how a system draws it: the colour for the state and the
// menu, rebuilt on every change from the controller. Every item only calls the controller or
// the desktop's open-window and quit callbacks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "desktop/icon.h"

namespace larkway::app {
class VpnApp;
}

namespace larkway::desktop {



namespace tray {

// Countries listed in the location submenu besides the automatic choice.
inline constexpr int MENU_LOCATIONS = 12;

struct MenuItem {
    enum class Kind { action, status, separator, submenu, radio, check };
    Kind kind = Kind::action;
    std::string label;
    bool enabled = true;
    bool checked = false;
    bool is_default = false;  // opened by a click on the icon where the system allows
    std::function<void()> action;
    std::vector<MenuItem> children;
};

// Amber while busy or blocking, green while connected, grey otherwise (from a snapshot).
icon::Colour colour_of(const Json& snapshot);

// The menu for a snapshot of the controller's state and its status line, top to bottom; its
// actions call `app`.
std::vector<MenuItem> build_menu(app::VpnApp& app, const Json& snapshot, const std::string& title,
                                 const std::function<void()>& open_window,
                                 const std::function<void()>& quit);

}  // namespace tray
}  // namespace larkway::desktop
