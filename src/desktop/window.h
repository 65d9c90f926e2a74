// The main window: the page in web/ in a frameless web view, the state pushed to the page on
// every change of the controller, and the page's calls (the bridge) carried to the controller.
// Everything here is the same on every system; the system's toolkit sits behind WindowShell
// (window_shell.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json_text.h"
#include "desktop/page_bridge.h"
#include "desktop/window_shell.h"

namespace larkway::app {
class VpnApp;
}

namespace larkway::desktop {

class MainWindow {
  public:
    // Builds the window (hidden when asked; on the GUI thread, before its loop runs) and
    // registers push_state with the controller.
    MainWindow(app::VpnApp& app, bool start_hidden);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Any thread; the work is carried to the GUI thread.
    void push_state();
    void show();
    void hide_to_tray();
    // Destroys the window for good (at quit).
    void close();

    // For tests: whether the page has loaded, and a PNG of what the window shows now (waits
    // for the GUI thread: never call it there).
    bool loaded() const { return state_->loaded; }
    std::string snapshot_png();

  private:
    // What the GUI thread's callbacks reach; it outlives the window object until the last
    // queued callback has run.
    struct State {
        app::VpnApp* app = nullptr;
        std::unique_ptr<WindowShell> shell;  // GUI thread only
        std::string page_uri;
        std::atomic<bool> loaded{false};
        std::atomic<bool> quitting{false};
        std::atomic<bool> push_queued{false};
        std::atomic<bool> hint_pending{false};
        // The window's bridge while the window exists; null once it is going.
        std::mutex bridge_mutex;
        PageBridge* bridge = nullptr;
        // Runs a controller call on the bridge's workers; false once the window is gone.
        bool post(std::function<void()> call);
    };
    std::shared_ptr<State> state_;
    std::unique_ptr<PageBridge> bridge_;

    static void hide(const std::shared_ptr<State>& state);
    static void deliver_state(const std::shared_ptr<State>& state);
};

namespace detail {

// The page's files: web/ beside the program, one folder up (a build tree), or the installed
// share folder of a package.
std::filesystem::path web_dir();

// A file: URI for a path: every byte outside the unreserved set and "/" percent-encoded, so
// a space, "#", "%" or non-ASCII in the folder cannot change what loads.
std::string file_uri(const std::filesystem::path& path);

// Whether the view may go to `uri`: only the page itself (a fragment after it allowed).
bool navigation_allowed(const std::string& uri, const std::string& page_uri);

}  // namespace detail
}  // namespace larkway::desktop
