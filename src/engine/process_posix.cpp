#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/process.h"
#include "engine/process_common.h"

extern char** environ;

namespace larkway::engine {
namespace {

using detail::Clock;
using detail::deadline_after;

struct Pipe {
    int read = -1;
    int write = -1;
};

// Resetting to -1 makes a second close harmless, which start() relies on when its cleanup runs
// after the write ends are already closed.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both ends close on exec, so a pipe made for one child never leaks into another child
// started meanwhile from another thread.
Pipe make_pipe() {
    int fds[2];
#ifdef __APPLE__
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
#endif
    return Pipe{fds[0], fds[1]};
}

// A signal death becomes a negative number, so it cannot be mistaken for an exit code: exit(3)
// gives 3, SIGKILL gives -9.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return UNKNOWN_EXIT;
}

// Frees the action list on every way out of start(), exceptions included. Copying is off because
// two owners would destroy the same list twice.
class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
  public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// The copy made by dup2 does not inherit close-on-exec, so the child keeps its output stream while
// the original write end vanishes at exec.
void route_output(FileActions& actions, int target, Output mode, const Pipe& pipe) {
    if (mode == Output::Capture) {
        posix_spawn_file_actions_adddup2(actions.get(), pipe.write, target);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
    }
}

}  // namespace

// Neither ends nor collects the child: a process whose object goes away runs on.
Process::~Process() {
    close_pipes();
}

void Process::close_pipes() {
    if (out_pipe_ >= 0) ::close(static_cast<int>(out_pipe_));
    if (err_pipe_ >= 0) ::close(static_cast<int>(err_pipe_));
    out_pipe_ = -1;
    err_pipe_ = -1;
}

Process Process::start(const std::vector<std::string>& argv, const StartOptions& options) {
    detail::require_program(argv);
    Pipe out, err;
    auto cleanup = [&] {
        close_fd(out.read);
        close_fd(out.write);
        close_fd(err.read);
        close_fd(err.write);
    };
    try {
        if (options.out == Output::Capture) out = make_pipe();
        if (options.err == Output::Capture) err = make_pipe();
    } catch (...) {
        cleanup();
        throw;
    }

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    route_output(actions, 1, options.out, out);
    if (options.err == Output::Discard && !options.err_file.empty())
        posix_spawn_file_actions_addopen(actions.get(), 2, options.err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
        route_output(actions, 2, options.err, err);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened by libraries without close-on-exec must not reach the engine.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (options.detached) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(attr.get(), flags);
    // The calling thread may block signals or the application ignore SIGPIPE; the child
    // starts clean either way.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr.get(), &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attr.get(), args.data(), environ);
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        cleanup();
        throw std::system_error(rc, std::generic_category(), argv[0]);
    }
    Process process;
    process.pid_ = pid;
    process.out_pipe_ = out.read;
    process.err_pipe_ = err.read;
    return process;
}

std::optional<int> Process::poll() {
    if (exit_code_) return exit_code_;
    // waitpid takes 0 and negative IDs as process groups or any child, and could collect a status
    // that belongs to another object.
    if (pid_ <= 0) return UNKNOWN_EXIT;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_code_ = decode_status(status);
            return exit_code_;
        }
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        // ECHILD: someone else (the guard's liveness test) collected the status.
        exit_code_ = UNKNOWN_EXIT;
        return exit_code_;
    }
}

// Polls with growing pauses of 1, 2, 4, 8 and 16 ms, then 20 ms each, so short runs are noticed
// quickly and long ones cost little. The last pause is cut to the time left. A time-out of 0 still
// checks once.
std::optional<int> Process::wait_for(double timeout_s) {
    auto deadline = deadline_after(timeout_s);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (auto code = poll()) return code;
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

int Process::wait() {
    if (exit_code_) return *exit_code_;
    if (pid_ <= 0) return UNKNOWN_EXIT;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
            exit_code_ = decode_status(status);
            break;
        }
        if (r < 0 && errno == EINTR) continue;
        exit_code_ = UNKNOWN_EXIT;
        break;
    }
    return *exit_code_;
}

// Only sends the signal; wait() or poll() must still collect the status, or the child stays a
// zombie.
void Process::kill() {
    // Once collected, the ID may already belong to another process.
    if (pid_ <= 0 || exit_code_) return;
    ::kill(pid_, SIGKILL);
}

// Returns true once both pipes have reached their end, false on time-out or a failed poll. Text
// read before a time-out stays in the sinks, and the open pipes can be read by a further call.
bool Process::read_outputs(double timeout_s, std::string* out, std::string* err) {
    auto deadline = deadline_after(timeout_s);
    char buffer[4096];
    for (;;) {
        pollfd fds[2];
        std::string* sinks[2];
        long long* owners[2];
        nfds_t count = 0;
        if (out_pipe_ >= 0) {
            fds[count] = pollfd{static_cast<int>(out_pipe_), POLLIN, 0};
            sinks[count] = out;
            owners[count++] = &out_pipe_;
        }
        if (err_pipe_ >= 0) {
            fds[count] = pollfd{static_cast<int>(err_pipe_), POLLIN, 0};
            sinks[count] = err;
            owners[count++] = &err_pipe_;
        }
        if (count == 0) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Waits at most a second per turn, which also keeps the value within int for very long
        // time-outs; the loop then checks the deadline again.
        int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return false;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well;
            // only a read of 0 bytes or a real error closes the pipe.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // A null sink still has its pipe drained, so the child cannot block on it.
                if (sinks[i]) sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                *owners[i] = -1;
            }
        }
    }
}

// On success execv does not return: the new program takes over this process and its ID. Reaching
// the throw means it failed.
void become(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    throw std::system_error(errno, std::generic_category(), "execv " + argv[0]);
}

}  // namespace larkway::engine
