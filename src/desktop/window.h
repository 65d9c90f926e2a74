// The main window: the page in web/ in a frameless web view, the state pushed to the page on
// every change of the controller, and the page's calls (the bridge) carried to the
// controller. One implementation per system; on Linux GTK 3 with WebKitGTK.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json_text.h"

namespace larkway::desktop {

class VpnApp;

inline constexpr const char* TRAY_HINT_NOTE =
    "larkway работает в трее. Windows часто прячет новые иконки — ищи под стрелкой ^ рядом с часами.";

class MainWindow {
  public:
    // Builds the window (hidden when asked) and registers push_state with the controller.
    MainWindow(VpnApp& app, bool start_hidden);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Any thread; the work is carried to the GUI thread.
    void push_state();
    void show();
    void hide_to_tray();
    void close();
    // The GUI loop on this (the main) thread; `on_start` runs once as it begins. Returns when
    // the window is gone.
    void run(const std::function<void()>& on_start);

    // `quit` runs on the GUI thread when the system asks the program to end (SIGTERM, SIGINT;
    // on Windows the end of the session).
    void on_quit_request(std::function<void()> quit);

    // For tests: whether the page has loaded, and a PNG of what the window shows now.
    bool loaded() const;
    std::string snapshot_png();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// A bridge call by name with its arguments; the result for the page (null for most). Throws
// ArgumentError for an unknown method. `window_call` serves the window's own methods.
Json bridge_call(VpnApp& app, const std::string& method, const Json& args,
                 const std::function<void(const std::string&)>& window_call);

}  // namespace detail
}  // namespace larkway::desktop
