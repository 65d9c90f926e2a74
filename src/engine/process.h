// Child processes without a shell: start a program from an argument vector with its
// outputs discarded or captured, optionally detached from our session, then poll, wait
// with a time-out, kill. Also the seam through which system tools are run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkway::engine {

// What happens to one output stream of the child.
enum class Output { Discard, Capture };

struct StartOptions {
    Output out = Output::Discard;
    Output err = Output::Discard;
    // POSIX: a new session (setsid), so no controlling terminal and no shared process
    // group. Windows: DETACHED_PROCESS. Every process gets CREATE_NO_WINDOW on Windows.
    bool detached = false;
    // Windows: the job object the process joins before its first instruction runs (created
    // suspended, assigned by handle, then resumed), so no moment exists in which it could
    // outlive the application untied. 0: none. Ignored elsewhere (see process_guard).
    std::uintptr_t job = 0;
    // When set (and `err` is Discard), standard error goes to this file instead, emptied
    // first: what an engine says before its own log opens (a refused document, a taken port)
    // is kept for the user.
    std::string err_file = {};
};

// Runs argv[0] (a path) with argv in place of this process: POSIX replaces the process image
// (the same process ID goes on), Windows starts it and ends this process with its exit code
// once it has ended. Returns only when the program cannot be started: std::system_error.
[[noreturn]] void become(const std::vector<std::string>& argv);

// Exit code of a process ended by a signal: minus the signal number. A process whose
// status someone else collected reports UNKNOWN_EXIT.
inline constexpr int UNKNOWN_EXIT = -1000;

// One started child. Standard input is the null device; descriptors the parent holds are
// not inherited. The destructor releases handles and pipes but neither kills nor waits:
// kill and wait explicitly for a process that must not outlive its owner.
class Process {
  public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Starts argv[0] (a path; no search of PATH) with argv as its arguments. Throws
    // std::system_error with the system's error when the program cannot be started.
    static Process start(const std::vector<std::string>& argv, const StartOptions& options = {});

    int pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }

    // The exit code once the process has ended, without waiting.
    std::optional<int> poll();
    // Waits up to `timeout_s` seconds; the exit code, or nothing when still running.
    std::optional<int> wait_for(double timeout_s);
    // Waits for the end; the exit code.
    int wait();
    // Ends the process at once (SIGKILL; TerminateProcess on Windows). A process already
    // gone is no error.
    void kill();

    // Reads the captured streams until both are closed or `timeout_s` passes; true when
    // both were read to their end. Streams not captured are left empty.
    bool read_outputs(double timeout_s, std::string* out, std::string* err);

    // Gives up ownership: closes handles and pipes and returns the process ID. The process
    // runs on (used for the detached engine).
    int release();

  private:
    void close_pipes();

    int pid_ = -1;
    std::optional<int> exit_code_;
    // POSIX: pipe descriptors. Windows: the process handle and pipe handles (as integers).
    long long handle_ = 0;
    long long out_pipe_ = -1;
    long long err_pipe_ = -1;
};

// Outcome of running a program to its end.
struct RunResult {
    int exit_code = UNKNOWN_EXIT;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts the program, reads the captured streams and waits for its end, at most
// `timeout_s` seconds in all; at the time-out it kills the process and reports
// timed_out. Throws std::system_error when it cannot start.
RunResult run(const std::vector<std::string>& argv, const StartOptions& options, double timeout_s);

// The seam through which system tools (ps, sh, networksetup ...) are run, so that their
// callers can be tested with fakes. Captures both streams. Throws as `run` does.
using CommandRunner =
    std::function<RunResult(const std::vector<std::string>& argv, double timeout_s)>;

// How many child processes this process has asked the system to start (every start, the
// system tools' included): a measure for tests and benchmarks.
std::uint64_t processes_started();

// The real runner: `run` with both streams captured.
RunResult run_captured(const std::vector<std::string>& argv, double timeout_s);

// One argument quoted for a Windows command line, so that the C runtime's parser gives it
// back unchanged (backslashes doubled only before a quote or the closing quote).
std::string quote_windows_arg(std::string_view arg);

// The whole command line for CreateProcessW: quoted arguments joined by blanks.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace larkway::engine
