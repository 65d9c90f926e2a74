// The desktop process: one per user. Builds the controller, the window, the tray, the
// show-request listener and the browser extension's local API in that order, runs the GUI
// loop on the main thread, and quits once, from whichever thread asks first.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/local_api.h"
#include "desktop/single_instance.h"
#include "desktop/tray.h"
#include "desktop/window.h"

namespace larkway::desktop {

inline constexpr const char* MINIMIZED_FLAG = "--minimized";
inline constexpr double RESTART_WAIT_S = 20.0;

struct DesktopOptions {
    bool start_hidden = false;
    bool connect_now = false;
    int api_port = app::local_api::API_PORT;
    app::AppSystem system = app::real_app_system();
};

class Desktop {
  public:
    explicit Desktop(DesktopOptions options);
    ~Desktop();

    // Returns when the window is gone (after quit).
    void run();
    // Any thread, any number of times: the shut-down runs once.
    void quit();

    app::VpnApp& app() { return *app_; }
    MainWindow& window() { return *window_; }
    // How many times the shut-down has run (0 or 1).
    int shutdowns() const { return shutdowns_.load(); }

  private:
    DesktopOptions options_;
    std::unique_ptr<app::VpnApp> app_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TrayView> tray_;
    std::unique_ptr<desktop_os::ShowRequests> show_requests_;
    std::unique_ptr<app::local_api::LocalApi> api_;
    std::mutex quit_mutex_;
    bool quit_done_ = false;
    std::atomic<int> shutdowns_{0};
    Thread quitter_;
};

// The whole life of the desktop process; the process exit code.
int main(const std::vector<std::string>& args);

}  // namespace larkway::desktop
