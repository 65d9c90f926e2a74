// What a system's tray (menu-bar) icon does: show an image in one of the three state colours
// with a tooltip, a menu of items, and balloons. What it shows, and what an item does, is
// decided by the portable tray (tray.h). One implementation per system: tray_linux.cpp
// (Ayatana AppIndicator, libnotify), tray_windows.cpp (Shell_NotifyIconW), tray_macos.mm
// (NSStatusItem, UserNotifications).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/icon.h"
#include "desktop/tray_menu.h"

namespace larkway::desktop {

// Every method is called on the GUI thread only; an item's action is called there too.
class TrayShell {
  public:
    virtual ~TrayShell() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    // The icon in one of icon::GREY, GREEN, AMBER, and its tooltip.
    virtual void set_state(const icon::Colour& colour, const std::string& tooltip) = 0;
    // The whole menu, rebuilt; the item marked `is_default` is what a click on the icon does
    // where the system has such a click.
    virtual void set_menu(const std::vector<tray::MenuItem>& items) = 0;
    // A balloon titled `title`; the message is plain text (outside text: node names, server
    // errors), escaped here for whatever markup the system reads. Failures are dropped.
    virtual void notify(const std::string& title, const std::string& message) = 0;
};

// The icon, not shown yet. Throws IoError when the system has no tray at all.
std::unique_ptr<TrayShell> make_tray_shell();

}  // namespace larkway::desktop
