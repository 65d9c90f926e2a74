// Running the engine on a document: the configuration check, the scoped run that lives as
// long as one batch test, the detached run that carries the connection, free local ports
// and the wait for an engine's port. Every call blocks; callers run several at once on
// threads of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/temp_file.h"
#include "engine/process.h"

namespace larkway::engine {

namespace fs = std::filesystem;

// Default start-up time-out of a scoped run, seconds.
inline constexpr double STARTUP_TIMEOUT_S = 5.0;
// One connection attempt of the port wait, and the pause between attempts, seconds.
inline constexpr double PORT_ATTEMPT_S = 0.5;
inline constexpr double PORT_PAUSE_S = 0.05;

// `count` distinct TCP ports that were free on 127.0.0.1 at the moment of the call and
// that no call of the last two minutes returned. Throws std::system_error.
std::vector<int> free_ports(int count);

// True when 127.0.0.1:`port` accepts a TCP connection within `timeout_s` seconds (one
// attempt).
bool port_accepts(int port, double timeout_s = PORT_ATTEMPT_S);

// True when 127.0.0.1:`port` accepts a TCP connection before `timeout_s` seconds pass on
// a monotonic clock, trying every `pause_s` seconds. A last attempt may start just before the
// deadline, so the wait can exceed the time-out by up to one attempt. `keep_waiting`, when
// given, is asked after each failed attempt; false ends the wait at once (the engine that
// should open the port died).
bool wait_port(int port, double timeout_s, const std::function<bool()>& keep_waiting = {},
               double pause_s = PORT_PAUSE_S);

// As wait_port, but the port counts as open only while process `pid` itself holds its
// listener (where the system can tell): another program's listener on the same port never
// passes for the engine's.
bool wait_own_port(int pid, int port, double timeout_s,
                   const std::function<bool()>& keep_waiting = {}, double pause_s = PORT_PAUSE_S);

namespace detail {

// The engine's fatal line among what it printed ("FATAL[0000] start service: …"), without
// its colour codes and level; else the first line that is not empty; "" for none.
std::string fatal_line(std::string_view text);

// Whether the engine's error text names a node of a batch or pool document: an outbound by
// its position, or by its tag ("[n3]", as a failed start of an outbound names it).
bool names_node(std::string_view error_text);

// Whether the engine's error text says a port it was to listen on was taken (by another
// program between the choice of free ports and the engine's start): "bind: address already
// in use" on Linux and macOS, "Only one usage of each socket address …" on Windows.
bool port_taken(std::string_view error_text);

// The zero-based outbound the engine's error text names first ("outbounds[N]" while
// decoding, "outbound[N]" while initialising), or -1 when it names none.
int outbound_index(std::string_view error_text);

}  // namespace detail

// The engine's judgement of a document.
struct CheckOutcome {
    bool accepted = true;
    int outbound = -1;  // the outbound it refuses, -1 when it names none
    std::string error;  // its fatal line
};

// Runs the engine's `check` on the document. A refusal that names no outbound is tried again
// on the smallest document: when the engine refuses even that, the fault is the engine's
// (a missing system library, a blocked or damaged program), never the document's, and
// EngineBroken says so with its first error line. Throws std::system_error when the engine
// cannot be started.
CheckOutcome check_document(const fs::path& exe, const Json& config);

// Nothing when the engine accepts the document; otherwise the index of the outbound it
// refuses, or -1 when it refuses the document without naming one. Throws as check_document.
std::optional<int> invalid_outbound(const fs::path& exe, const Json& config);

// A scoped engine run. The constructor writes the document to a temporary file, starts
// the engine on it, ties it to the application (process guard) and waits for `port`.
// The destructor, by whatever path the scope is left, kills the engine, waits for it and
// deletes the file. Throws std::system_error when the engine cannot be started (the file
// is deleted first).
class ScopedEngine {
  public:
    // A stop request ends the wait for the port (the engine counts as not started).
    ScopedEngine(const fs::path& exe, const Json& config, int port,
                 double startup_timeout = STARTUP_TIMEOUT_S, std::stop_token cancel = {});
    ~ScopedEngine();
    ScopedEngine(const ScopedEngine&) = delete;
    ScopedEngine& operator=(const ScopedEngine&) = delete;

    // Whether the port accepted a connection within the start-up time-out.
    bool started() const { return started_; }
    // When the engine ended during its start: its fatal line ("" when it said nothing).
    const std::string& error() const { return error_; }
    int pid() const { return process_.pid(); }
    const fs::path& config_path() const { return config_.path(); }

  private:
    void stop() noexcept;

    files::TempFile config_;
    Process process_;
    bool started_ = false;
    std::string error_;
};

// Writes the document (two-space indentation) to `cfg_path`, creating its folder, then
// starts the engine on it detached and returns its process ID without waiting. Throws
// before starting anything when the folder or the file cannot be written. An engine that is
// to outlive this process (`tied` false) is kept out of the process guard's job on Windows.
// With `err_file`, the engine's standard error goes there (emptied first) instead of nowhere.
int spawn_detached(const fs::path& exe, const Json& config, const fs::path& cfg_path,
                   bool tied = true, const fs::path& err_file = {});

}  // namespace larkway::engine
