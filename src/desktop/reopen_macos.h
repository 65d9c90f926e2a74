// macOS: opening the application again (Finder, Launchpad, `open`) while it runs reaches the
// running instance as a reopen event, never as a second process that could ask it to show
// its window; the window shows itself on that event instead. Between the GUI thread's
// application delegate (gui_thread_macos.mm) and the window (window_macos.mm).
#pragma once

#include <functional>

namespace larkway::desktop {

// `reopen` runs on the GUI thread at each reopen event; an empty function ends that.
void on_reopen(std::function<void()> reopen);

}  // namespace larkway::desktop
