// Ties every engine the application starts to the application's own life, and gives the
// connector what it needs to find and end engines left from earlier runs: the process
// list, a process's program path, a liveness test and termination. Windows uses a job
// object that kills its members when the application ends; elsewhere each engine gets a
// small shell watcher that ends it once the application is gone. The watcher knows both
// processes by their ID and start time, so a process that later gets either ID (after a
// crash of the application, or after the engine's own end) is neither mistaken for the
// application nor ended in the engine's place.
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

// A process as the watcher knows it: its ID and its start time as the system reports it
// (Linux: clock ticks since boot, field 22 of /proc/PID/stat; macOS: `ps -o lstart=`,
// words joined by single blanks). A later process under the same ID has another start.
struct Identity {
    int pid = 0;
    std::string start;
};

// The start time of the process with this ID in the form above, or nothing when it does
// not exist or cannot be read.
#ifndef _WIN32
std::optional<std::string> start_time(int pid);
#endif

// The start time (field 22) in the text of a /proc/PID/stat file.
std::optional<std::string> parse_proc_start(std::string_view text);

// The watcher script for one engine: once per interval it reads both processes' start
// times and goes on while both are the processes given; then, if the engine is still the
// one given (checked right before the signal), sends it the default termination signal.
// A process under the owner's or the engine's ID with another start time counts as the
// original gone; the engine's ID is never signalled unless its start time matches.
std::string watcher_script(const Identity& owner, const Identity& engine);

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
