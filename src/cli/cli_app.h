// The controller as the CLI drives it: one job at a time on the command's own thread, every
// notification printed as a line, and what the job is busy with (stages, progress) printed as
// it changes. The CLI never relaunches itself with rights (it says to run the command with
// them instead) and names folders rather than opening a file manager.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"

namespace larkway::cli {

struct CliAppOptions {
    // The connection outlives the command (`larkway connect`) or ends with it (`larkway run`).
    bool engine_ends_with_process = true;
    // Notifications with the time in front (long-running commands).
    bool stamped = false;
    // Busy texts (stages and progress) printed too.
    bool show_busy = true;
};

class CliApp {
  public:
    explicit CliApp(CliAppOptions options = {});
    app::VpnApp& operator*() { return *app_; }
    app::VpnApp* operator->() { return app_.get(); }
    // The last busy text printed ("" before the first).
    std::string last_busy() const;

  private:
    void print_busy(const std::string& now);

    CliAppOptions options_;
    mutable std::mutex print_mutex_;
    std::string last_busy_;
    std::unique_ptr<app::VpnApp> app_;
};

// The text for a missing or altered engine, with the command that installs it.
void print_engine_missing();

}  // namespace larkway::cli
