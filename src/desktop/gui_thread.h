// The desktop toolkit's own thread (GTK's main loop, the Win32 message loop, the macOS main
// queue): it only renders and forwards. Every change of a window, the tray or a dialog is
// carried there, whichever thread asks for it. One implementation per system.
#pragma once

#include <functional>

namespace larkway::desktop {

// Sets the toolkit up on this thread, which becomes the GUI thread. Throws IoError when there
// is no screen to show anything on.
void init_gui();

// Runs `work` on the GUI thread: queued, never at once, so a caller holding a lock never runs
// GUI work under it. An error of `work` is logged, never thrown across the loop. Work posted
// after the loop has ended is dropped.
void on_gui(std::function<void()> work);

// Runs the GUI loop on this thread until `quit_gui()`; `on_start` runs once as it begins.
void run_gui(const std::function<void()>& on_start);
// Ends the GUI loop; any thread.
void quit_gui();

// `quit` runs on the GUI thread when the system asks the program to end (SIGTERM and SIGINT;
// the end of the session on Windows; the application menu's quit on macOS).
void on_quit_request(std::function<void()> quit);

}  // namespace larkway::desktop
