#include "core/paths.h"

#include <cstdlib>
#include <string>

namespace larkway::paths {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path home_dir() {
    std::string home = env("HOME");
#ifdef _WIN32
    if (home.empty()) home = env("USERPROFILE");
#endif
    return home.empty() ? fs::path(".") : fs::path(home);
}

}  // namespace

fs::path app_dir() {
    std::string custom = env("LARKWAY_HOME");
    if (!custom.empty()) return fs::path(custom);
#if defined(_WIN32)
    std::string local = env("LOCALAPPDATA");
    return (local.empty() ? home_dir() : fs::path(local)) / "larkway";
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / "larkway";
#else
    std::string xdg = env("XDG_DATA_HOME");
    return (xdg.empty() ? home_dir() / ".local" / "share" : fs::path(xdg)) / "larkway";
#endif
}

fs::path bin_dir() { return app_dir() / "bin"; }
fs::path run_dir() { return app_dir() / "run"; }

void ensure_dirs() {
    fs::create_directories(app_dir());
    fs::create_directories(bin_dir());
    fs::create_directories(run_dir());
}

fs::path engine_file() {
#ifdef _WIN32
    return bin_dir() / "sing-box.exe";
#else
    return bin_dir() / "sing-box";
#endif
}

fs::path settings_file() { return app_dir() / "settings.json"; }
fs::path results_file() { return app_dir() / "results.json"; }
fs::path session_file() { return run_dir() / "session.json"; }
fs::path sources_file() { return app_dir() / "sources.txt"; }
fs::path profile_file() { return app_dir() / "profile.json"; }
fs::path discovered_file() { return app_dir() / "discovered.json"; }
fs::path source_stats_file() { return app_dir() / "source_stats.json"; }
fs::path second_hop_file() { return app_dir() / "second_hop.json"; }
fs::path extension_token_file() { return app_dir() / "extension_token"; }
fs::path report_file() { return app_dir() / "larkway-report.txt"; }
fs::path log_file() { return run_dir() / "larkway.log"; }
fs::path engine_log_file() { return run_dir() / "sing-box.log"; }
fs::path active_config_file() { return run_dir() / "active.json"; }
fs::path tray_error_file() { return run_dir() / "tray-error.log"; }
fs::path lock_file() { return run_dir() / "app.lock"; }
fs::path show_socket_file() { return run_dir() / "show.sock"; }

}  // namespace larkway::paths
