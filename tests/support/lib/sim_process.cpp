#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "socks_wire.h"

extern char** environ;

namespace larkway::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> merged_environment(const EnvOverrides& env) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (!vars.count(name)) order.push_back(name);
        vars[name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (!vars.count(name)) order.push_back(name);
        vars[name] = value;
    }
    std::vector<std::string> out;
    for (const auto& name : order) out.push_back(name + "=" + vars[name]);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv with stdout and stderr sent to the given descriptors (-1: /dev/null). The child
// is killed when the thread that started it ends (PR_SET_PDEATHSIG): a test program that
// crashes leaves no server of its world behind.
pid_t spawn(const std::vector<std::string>& argv, const EnvOverrides& env, int out_fd, int err_fd) {
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = merged_environment(env);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(vars);
    const pid_t parent = ::getpid();
    // Only async-signal-safe calls between fork and exec; what exec fails with goes back
    // through a pipe closed on exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error("fork " + args[0] + ": " + std::strerror(error));
    }
    if (pid == 0) {
        ::close(report[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_in, 0);
        ::dup2(out_fd >= 0 ? out_fd : null_out, 1);
        ::dup2(err_fd >= 0 ? err_fd : null_out, 2);
        ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        int error = errno;
        [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("exec " + args[0] + ": " + std::strerror(error));
    }
    return pid;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            into.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const EnvOverrides& env,
                          double timeout_s) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    ProcessResult result;
    pid_t pid = spawn(argv, env, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Fd out_fd(out_pipe[0]), err_fd(err_pipe[0]);
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    bool out_open = true, err_open = true;
    char buf[4096];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{out_open ? out_fd.get() : -1, POLLIN, 0},
                       {err_open ? err_fd.get() : -1, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                (i == 0 ? out_open : err_open) = false;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = result.timed_out ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvOverrides& env) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
        pid_ = spawn(argv, env, -1, err_pipe[1]);
    } catch (...) {
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        throw;
    }
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (!reaped_) stop(SIGKILL, 5.0);
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = decode_status(status);
        return false;
    }
    return true;
}

int ChildProcess::wait(double timeout_s) {
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    while (running()) {
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int ChildProcess::stop(int sig, double timeout_s) {
    if (running()) ::kill(pid_, sig);
    return wait(timeout_s);
}

std::string ChildProcess::error_text() {
    if (err_fd_ >= 0) drain(err_fd_, err_);
    return err_;
}

bool wait_port_open(unsigned short port, double timeout_s) {
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    do {
        if (connect_tcp("127.0.0.1", port, 0.5)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

bool port_refuses(unsigned short port) {
    std::string error;
    Fd fd = connect_tcp("127.0.0.1", port, 1.0, "", &error);
    return !fd && error != "timeout";
}

}  // namespace larkway::test
