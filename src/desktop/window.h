// The main window: the page in web/ in a frameless web view, the state pushed to the page on
// every change the controller publishes, and the page's calls (the bridge) carried to the
// controller. Everything here is the same on every system; the system's toolkit sits behind
// WindowShell (window_shell.h). Nothing here waits for the controller.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/window_shell.h"

namespace larkway::app {
class VpnApp;
struct AppState;
}  // namespace larkway::app

namespace larkway::desktop {

class MainWindow {
  public:
    // Builds the window (hidden when asked; on the GUI thread, before its loop runs) and
    // listens to the controller's state.
    MainWindow(app::VpnApp& app, bool start_hidden);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Any thread; the work is carried to the GUI thread.
    void show();
    void hide_to_tray();
    // Destroys the window for good (at quit).
    void close();

    // For tests: whether the page has loaded, and a PNG of what the window shows now (waits
    // for the GUI thread: never call it there).
    bool loaded() const { return state_->loaded; }
    std::string snapshot_png();

  private:
    // What the GUI thread's callbacks reach; it lives until the last of them has run.
    struct State {
        app::VpnApp* app = nullptr;
        std::unique_ptr<WindowShell> shell;  // GUI thread only
        std::string page_uri;
        std::atomic<bool> loaded{false};
        std::atomic<bool> quitting{false};
        std::atomic<bool> push_queued{false};
    };
    std::shared_ptr<State> state_;

    static void hide(const std::shared_ptr<State>& state);
    // Sends the newest published state to the page; a burst of changes is one push.
    static void push(const std::shared_ptr<State>& state);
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
