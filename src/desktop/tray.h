// The tray icon: its colour tells the state, its tooltip (title) is the controller's status
// line, every notification is a balloon from it, and its menu (tray_menu.h) offers the main
// actions, opening the window and quitting. One implementation per system; on Linux Ayatana
// AppIndicator with libnotify.
#pragma once

#include <functional>
#include <memory>

namespace larkway::desktop {

class VpnApp;

class TrayView {
  public:
    // Registers its notification and change listeners with the controller.
    TrayView(VpnApp& app, std::function<void()> open_window, std::function<void()> quit_app);
    ~TrayView();
    TrayView(const TrayView&) = delete;
    TrayView& operator=(const TrayView&) = delete;

    void start();
    void stop();
    // Redraws (colour, tooltip, menu); any thread.
    void refresh();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace larkway::desktop
