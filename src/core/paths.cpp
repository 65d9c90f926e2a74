#include "core/paths.h"

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include "core/windows_headers.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace larkway::paths {
namespace {

// The variable's value as a path; empty when it is unset or empty. On Windows the wide
// form is read, so folder names outside the ANSI code page survive.
fs::path env_path(const char* name) {
#ifdef _WIN32
    // Widens the name character by character, which is right only for ASCII variable names.
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* v = ::_wgetenv(wide.c_str());
    return v ? fs::path(v) : fs::path();
#else
    const char* v = std::getenv(name);
    return v ? fs::path(v) : fs::path();
#endif
}

}  // namespace

// Tries the environment first, then a system-specific fallback, and ends at the current folder, so
// callers never get an empty path.
fs::path home_dir() {
#ifdef _WIN32
    fs::path home = env_path("USERPROFILE");
    if (home.empty()) {
        fs::path drive = env_path("HOMEDRIVE"), rest = env_path("HOMEPATH");
        // The two parts are joined as text: "C:" and "\Users\ann" give "C:\Users\ann". One without
        // the other is not a usable home, so both must be set.
        if (!drive.empty() && !rest.empty()) home = drive.native() + rest.native();
    }
#else
    fs::path home = env_path("HOME");
    if (home.empty()) {
        // A service or a stripped environment may lack HOME; the account database knows.
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
#endif
    return home.empty() ? fs::path(".") : home;
}

fs::path app_dir() {
    fs::path custom = env_path("LARKWAY_HOME");
    // Used exactly as given: "larkway" is appended to the system folders below, but not to this
    // one.
    if (!custom.empty()) return custom;
#if defined(_WIN32)
    fs::path local = env_path("LOCALAPPDATA");
    return (local.empty() ? home_dir() : local) / "larkway";
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / "larkway";
#else
    fs::path xdg = env_path("XDG_DATA_HOME");
    return (xdg.empty() ? home_dir() / ".local" / "share" : xdg) / "larkway";
#endif
}
fs::path bin_dir() {
    return app_dir() / "bin";
}
fs::path run_dir() {
    return app_dir() / "run";
}

// The app folder holds node passwords, UUIDs and private lists: this account's alone. A folder
// made by an earlier version (or by hand) with wider rights is narrowed here too.
void ensure_dirs() {
    for (const fs::path& dir : {app_dir(), bin_dir(), run_dir()}) {
        fs::create_directories(dir);
#ifndef _WIN32
        std::error_code ec;
        const fs::perms now = fs::status(dir, ec).permissions();
        if (!ec && (now & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
    }
}

fs::path engine_file() {
#ifdef _WIN32
    return bin_dir() / "sing-box.exe";
#else
    return bin_dir() / "sing-box";
#endif
}

// Empty when program_file() is empty.
fs::path program_dir() {
    return program_file().parent_path();
}

// Asks the system rather than argv[0], which may be a bare name or relative to another folder. A
// failure is not thrown: the result is an empty path.
fs::path program_file() {
    std::error_code ec;
#if defined(__APPLE__)
    char buf[4096];
    uint32_t size = sizeof buf;
    // The call returns nonzero when the path does not fit the buffer, and the path is then left
    // empty.
    fs::path exe = _NSGetExecutablePath(buf, &size) == 0 ? fs::path(buf) : fs::path();
    // The reported path may go through symbolic links; resolving them makes neighbouring folders
    // be looked up beside the real file.
    exe = fs::weakly_canonical(exe, ec);
#elif defined(_WIN32)
    // 32768 wide characters hold the longest path Windows allows, so there is no retry with a
    // larger buffer. The call returns the length without the terminator, and 0 on failure, which
    // makes the substring empty.
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    fs::path exe = fs::path(buf.substr(0, n));
#else
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#endif
    return exe;
}

fs::path settings_file() {
    return app_dir() / "settings.json";
}
fs::path results_file() {
    return app_dir() / "results.json";
}
fs::path session_file() {
    return run_dir() / "session.json";
}
fs::path proxy_claim_file() {
    return run_dir() / "system_proxy.json";
}
fs::path sources_file() {
    return app_dir() / "sources.txt";
}
fs::path profile_file() {
    return app_dir() / "profile.json";
}
fs::path discovered_file() {
    return app_dir() / "discovered.json";
}
fs::path source_stats_file() {
    return app_dir() / "source_stats.json";
}
fs::path second_hop_file() {
    return app_dir() / "second_hop.json";
}
fs::path extension_token_file() {
    return app_dir() / "extension_token";
}
fs::path report_file() {
    return app_dir() / "larkway-report.txt";
}
fs::path log_file() {
    return run_dir() / "larkway.log";
}
fs::path engine_log_file() {
    return run_dir() / "sing-box.log";
}
fs::path engine_error_file() {
    return run_dir() / "sing-box.stderr";
}
fs::path active_config_file() {
    return run_dir() / "active.json";
}
fs::path tray_error_file() {
    return run_dir() / "tray-error.log";
}
fs::path lock_file() {
    return run_dir() / "app.lock";
}
fs::path show_socket_file() {
    return run_dir() / "show.sock";
}

}  // namespace larkway::paths
