/*
 * Adapts the application controller to a console by replacing some of its system hooks and
 * printing its notifications and busy texts. The hooks are changed before the controller is built
 * from them, and the callbacks are attached afterwards. One mutex keeps lines from different
 * threads from mixing.
 */
#include "cli/cli_app.h"

#include <iostream>

#include "cli/connect_options.h"
#include "cli/terminal_text.h"
#include "core/files.h"

namespace larkway::cli {

CliApp::CliApp(CliAppOptions options) : options_(options) {
    app::AppSystem system = app::real_app_system();
    system.connector.engine_ends_with_process = options.engine_ends_with_process;
    // Always refuses, so the command stays in its own process.
    system.relaunch_as_admin = [](const std::vector<std::string>&) { return false; };
    system.open_folder = [this](const std::filesystem::path& folder) {
        std::lock_guard lock(print_mutex_);
        std::cout << "Папка: " << shown(files::path_text(folder)) << std::endl;
    };
    app_ = std::make_unique<app::VpnApp>(std::function<void()>(), std::move(system));
    if (!app_->settings_notice().empty()) std::cerr << shown(app_->settings_notice()) << "\n";
    app_->on_notify([this](const std::string& note) {
        std::lock_guard lock(print_mutex_);
        if (options_.stamped)
            print_event("", note);
        else
            std::cout << shown(note) << std::endl;
    });
    // No lock here: print_busy takes the mutex itself, and locking it twice on one thread is
    // undefined behaviour.
    if (options_.show_busy)
        app_->on_state(
            [this](const std::shared_ptr<const app::AppState>& state) { print_busy(state->busy); });
}

void CliApp::print_busy(const std::string& now) {
    std::lock_guard lock(print_mutex_);
    // An empty text leaves last_busy_ alone, so the sequence A, A, empty, A, B prints only A and
    // B.
    if (now.empty() || now == last_busy_) return;
    last_busy_ = now;
    std::cout << shown(now) << std::endl;
}

std::string CliApp::last_busy() const {
    std::lock_guard lock(print_mutex_);
    return last_busy_;
}

void print_engine_missing() {
    std::cerr << "Движок sing-box не установлен или не прошёл проверку.\n"
              << "Установи его командой: larkway setup\n";
}

}  // namespace larkway::cli
