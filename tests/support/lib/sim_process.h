// Child processes for tests that drive outside programs (the engine stand-in): run one to
// completion with its output captured, or keep one running and end it by signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace larkway::test {

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
    int exit_code = -1;  // -1: killed by a signal or timed out
    bool timed_out = false;
    std::string out, err;
};

// Runs argv (no shell) with the current environment plus `env`, capturing both streams.
// A program still running after `timeout_s` is killed, as it is when this thread ends.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvOverrides& env = {},
                          double timeout_s = 10.0);

// A running child; standard output goes nowhere, standard error is kept for `error_text`.
// The destructor kills the child and reaps it. The child is also killed when the thread that
// made it ends, the test program crashing included: make a child that must outlive a helper
// thread on the test's own thread.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const EnvOverrides& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the child has not ended (reaps it when it has).
    bool running();
    // Sends `sig` and waits up to `timeout_s` for the end; the exit status, 128 + signal for a
    // signal, -1 when still running.
    int stop(int sig, double timeout_s = 5.0);
    // Waits up to `timeout_s` for the child to end on its own; as `stop`.
    int wait(double timeout_s);
    // What the child wrote to standard error so far.
    std::string error_text();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    int err_fd_ = -1;
    std::string err_;
};

// True once something accepts TCP connections on 127.0.0.1:port within `timeout_s`.
bool wait_port_open(unsigned short port, double timeout_s);
// True when 127.0.0.1:port refuses a connection right now.
bool port_refuses(unsigned short port);

}  // namespace larkway::test
