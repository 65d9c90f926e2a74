// Where the application keeps its files: the per-user app folder and the names in it.
#pragma once

#include <filesystem>

namespace larkway::paths {

namespace fs = std::filesystem;

// LARKWAY_HOME when set and not empty; otherwise the system's per-user data folder
// (Windows: %LOCALAPPDATA%\larkway; macOS: ~/Library/Application Support/larkway;
// Linux: $XDG_DATA_HOME/larkway, else ~/.local/share/larkway). Read afresh on every call.
// The user's home folder (USERPROFILE on Windows; HOME, else the account database).
fs::path home_dir();
fs::path app_dir();
fs::path bin_dir();
fs::path run_dir();

// Creates the app folder, "bin" and "run" with missing parents; existing ones are fine.
void ensure_dirs();

fs::path engine_file();  // bin/sing-box (sing-box.exe on Windows)

// The running program's file, and its folder (resources/ and web/ are found from it).
fs::path program_file();
fs::path program_dir();
fs::path settings_file();
fs::path results_file();
fs::path session_file();
fs::path proxy_claim_file();  // run/system_proxy.json
fs::path sources_file();
fs::path profile_file();
fs::path discovered_file();
fs::path source_stats_file();
fs::path second_hop_file();
fs::path extension_token_file();
fs::path report_file();
fs::path log_file();            // run/larkway.log
fs::path engine_log_file();     // run/sing-box.log
fs::path engine_error_file();   // run/sing-box.stderr: what the engine said before its log
fs::path active_config_file();  // run/active.json
fs::path tray_error_file();
fs::path lock_file();
fs::path show_socket_file();

}  // namespace larkway::paths
