// The tray's menu items as a Win32 popup menu: labels, separators, submenus, check and radio
// marks, greyed items and the default (bold) item, each command numbered from 1 with its
// action at that place in `actions`.
#pragma once

#include <functional>
#include <vector>

#include "core/windows_headers.h"
#include "desktop/tray_menu.h"

namespace larkway::desktop::tray_windows {

// The caller destroys the menu (DestroyMenu also destroys its submenus).
HMENU build_menu(const std::vector<tray::MenuItem>& items,
                 std::vector<std::function<void()>>& actions);

}  // namespace larkway::desktop::tray_windows
