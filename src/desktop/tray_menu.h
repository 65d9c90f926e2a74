// What the tray icon shows, apart from how a system draws it: the colour for the state and the
// menu, rebuilt on every change from the controller. Every item only calls the controller or
// the desktop's open-window and quit callbacks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "desktop/icon.h"

namespace larkway::desktop {

class VpnApp;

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

// Amber while busy or blocking, green while connected, grey otherwise.
icon::Colour colour_of(const std::string& busy, const Json& status);

// The menu for the controller's state now, top to bottom.
std::vector<MenuItem> build_menu(VpnApp& app, const std::function<void()>& open_window,
                                 const std::function<void()>& quit);

}  // namespace tray
}  // namespace larkway::desktop
