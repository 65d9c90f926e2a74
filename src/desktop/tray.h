// The tray icon: its colour tells the state, its tooltip is the controller's status line, every
// notification is a balloon from it, and its menu (tray_menu.h) offers the main actions,
// opening the window and quitting. The same on every system; the system's icon sits behind
// TrayShell (tray_shell.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace larkway::app {
class VpnApp;
}

namespace larkway::desktop {

class TrayShell;

class TrayView {
  public:
    // Registers its notification and change listeners with the controller.
    TrayView(app::VpnApp& app, std::function<void()> open_window, std::function<void()> quit_app);
    ~TrayView();
    TrayView(const TrayView&) = delete;
    TrayView& operator=(const TrayView&) = delete;

    // Shows the icon (on the GUI thread) and draws it.
    void start();
    // Hides it at quit.
    void stop();
    // Redraws (colour, tooltip, menu) on the GUI thread; a burst of calls is one redraw.
    void refresh();

  private:
    struct State;
    std::shared_ptr<State> state_;

    static void redraw(const std::shared_ptr<State>& state);
};

}  // namespace larkway::desktop
