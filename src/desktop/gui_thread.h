// The desktop toolkit's own thread: every change of a window, the tray or a dialog is carried
// there, whichever thread asks for it.
#pragma once

#include <functional>

namespace larkway::desktop {

// Runs `work` on the GUI thread: at once when called there, otherwise queued. An error of
// `work` is logged, never thrown across the loop.
void on_gui(std::function<void()> work);

}  // namespace larkway::desktop
