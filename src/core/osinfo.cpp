/*
 * Asks the operating system for its name, version and processor, and tells whether the program
 * runs from a build tree or on a terminal. The system branch is chosen at compile time, and
 * failures become fallback values instead of exceptions from the system calls. machine() passes
 * raw_machine() through machine_from(), which reduces the many processor names to two;
 * description() uses the raw names for its text.
 */
#include "core/osinfo.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#ifndef _WIN32
#include <sys/utsname.h>
#include <unistd.h>
#else
#include "core/windows_headers.h"
// After the system headers.
#include <io.h>
#endif

namespace larkway::osinfo {

std::string system_name() {
    if (IS_WINDOWS) return "windows";
    if (IS_MAC) return "darwin";
    return "linux";
}

std::string raw_machine() {
#ifdef _WIN32
    // An x64 build runs emulated on Windows on ARM, and GetNativeSystemInfo then says AMD64;
    // IsWow64Process2 (Windows 10 1709 on) names the machine itself.
    using Wow64Process2 = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    // Looked up at run time because older Windows versions do not export it, and linking to it
    // directly would stop the program from starting there. The static keeps the lookup to one per
    // process.
    static const auto wow64 = reinterpret_cast<Wow64Process2>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
    USHORT process_machine = 0, native_machine = 0;
    if (wow64 && wow64(GetCurrentProcess(), &process_machine, &native_machine)) {
        switch (native_machine) {
            case IMAGE_FILE_MACHINE_ARM64:
                return "ARM64";
            case IMAGE_FILE_MACHINE_AMD64:
                return "AMD64";
            // Any other machine value falls through to GetNativeSystemInfo below.
            default:
                break;
        }
    }
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        default:
            return "x86";
    }
#else
    utsname u{};
    // The empty name of a failed uname becomes "amd64" in machine_from().
    if (uname(&u) != 0) return "";
    return u.machine;
#endif
}

// On Linux, climbs from the program's folder to the root looking for CMakeCache.txt: a program in
// /work/build/src is checked there, then in /work/build, where a cache makes the answer false. An
// unreadable link to the program also gives false. Other systems always answer true.
bool packaged() {
#ifdef __linux__
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt", ec)) return false;
        // The root is its own parent, so without this check the loop would never end.
        if (dir == dir.parent_path()) break;
    }
    return true;
#else
    return true;
#endif
}

std::string description() {
#ifdef _WIN32
    // RtlGetVersion tells the truth where GetVersionEx answers for the manifest.
    struct Version {
        ULONG size, major, minor, build, platform;
        WCHAR service_pack[128];
    } v{};
    // RtlGetVersion reads the size to learn which structure it was given, so it must be set before
    // the call. The fields must keep the order and widths of the system's version structure.
    v.size = sizeof v;
    using RtlGetVersion = LONG(WINAPI*)(Version*);
    auto get = reinterpret_cast<RtlGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    // The function returns a status where 0 means success; otherwise the text goes without version
    // numbers.
    if (!get || get(&v) != 0) return "Windows " + raw_machine();
    return "Windows " + std::to_string(v.major) + "." + std::to_string(v.minor) + " build " +
           std::to_string(v.build) + " " + raw_machine();
#else
    utsname u{};
    if (uname(&u) != 0) return system_name();
    return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
#endif
}

std::string machine_from(const std::string& raw) {
    std::string lower = raw;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "ARM64" and "aarch64" give "arm64"; "x86_64" and an empty name give "amd64".
    return (lower == "arm64" || lower == "aarch64") ? "arm64" : "amd64";
}

std::string machine() {
    return machine_from(raw_machine());
}

bool stdout_is_terminal() {
#ifdef _WIN32
    return _isatty(1) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace larkway::osinfo
