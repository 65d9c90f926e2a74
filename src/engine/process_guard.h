// Ties every engine the application starts to the application's own life, and gives the
// connector what it needs to find and end engines left from earlier runs: the process
// list, a process's program path, a liveness test and termination. Windows uses a job
// object that kills its members when the application ends; elsewhere each engine gets a
// small shell watcher that ends it once the application is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/process.h"

namespace larkway::engine::process_guard {

// One process of the system.
struct ProcessEntry {
    int pid = 0;
    int ppid = 0;
    std::string name;  // the program's file name, without folder

    bool operator==(const ProcessEntry&) const = default;
};

// Process IDs that take over orphaned processes. Windows has none (an orphan's parent ID
// simply no longer exists).
#ifdef _WIN32
inline const std::set<int> ADOPTIVE_PARENTS{};
#else
inline const std::set<int> ADOPTIVE_PARENTS{1};
#endif

// How often a watcher checks that the application is still there, seconds.
inline constexpr int WATCH_INTERVAL_S = 1;
// Grace between SIGTERM and SIGKILL, and the poll interval within it, seconds.
inline constexpr double TERMINATE_GRACE_S = 3.0;
inline constexpr double TERMINATE_POLL_S = 0.05;
// The watcher's shell must have started it within this time, seconds.
inline constexpr double ADOPT_TIMEOUT_S = 5.0;
// Time-out of the process listing command, seconds.
inline constexpr double LISTING_TIMEOUT_S = 10.0;

// True when engines started from now on die with this process. Called once at start-up,
// before any engine starts and before other threads exist.
bool enable();

// Ties the engine with this process ID to this process. False when the guard is not
// enabled or the tie failed (logged). On Windows an engine started with creation_job()
// is tied already, and this only confirms it.
bool adopt(int pid);

// What StartOptions::job takes for an engine: Windows' job object once the guard is on, so
// the engine joins it before it runs; 0 before `enable` and on other systems (their engines
// are tied by `adopt` right after the start).
std::uintptr_t creation_job();

// Every process of the system; empty when the listing fails.
std::vector<ProcessEntry> processes();

// The full path of the process's program, or nothing when the process does not exist or
// cannot be queried.
std::optional<std::string> image_path(int pid);

// Whether an engine's parent has left it: the parent no longer exists, takes over orphans
// (ADOPTIVE_PARENTS, or a subreaper such as Linux desktops' `systemd --user`), or is not one
// of this application's programs. An engine whose parent is a live larkway belongs to that
// instance and is no stray.
bool orphaned(const ProcessEntry& engine);

// Whether the process exists. An ended child of ours is collected first, so it does not
// look alive as a zombie.
bool alive(int pid);

// True when the process is gone or going; false when this process lacks the rights to
// end it.
bool terminate(int pid);

// --- Portable pieces, shared by the system variants and reached by tests. ---

namespace detail {

// The watcher script for one engine: tests both processes once per interval and sends the
// engine the default termination signal as soon as either is gone.
std::string watcher_script(int owner, int engine);

// Entries of `ps -axo pid=,ppid=,comm=` output. Lines are split at white space into at most
// three parts; lines whose first two parts are not numbers are skipped; the program name is
// the file-name part of the trimmed third part, which may be a path with blanks.
std::vector<ProcessEntry> parse_ps(std::string_view text);

// The listing through the `ps` tool, run by `runner` (the macOS variant). Empty when the
// tool cannot be run, times out or fails.
std::vector<ProcessEntry> ps_processes(const CommandRunner& runner);

// The entry in the text of a /proc/PID/stat file: "pid (comm) state ppid ..."; the name may
// itself hold blanks and parentheses.
std::optional<ProcessEntry> parse_proc_stat(std::string_view text);

#ifndef _WIN32
// proc_pidpath from the given library loaded at run time (macOS: /usr/lib/libproc.dylib);
// nothing when the library or the symbol is missing or the call fails.
std::optional<std::string> libproc_path(int pid, const char* library);
#endif

}  // namespace detail
}  // namespace larkway::engine::process_guard
