#include "engine/elevated.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "core/files.h"

extern char** environ;

namespace larkway::engine::elevated {
namespace {

std::string chosen(const char* fixed, [[maybe_unused]] const char* test_variable) {
#ifdef LARKWAY_TEST_ENGINE_BUILD
    if (const char* path = std::getenv(test_variable); path && *path) return path;
#endif
    return fixed;
}

// Writes everything; false when the reader went away (the helper was never started, or it
// refused).
bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The write to a helper that is gone must not end this program: SIGPIPE is held back on this
// thread for the write and a pending one is taken away afterwards.
class NoSigpipe {
  public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pending_before_ = sigpending_has();
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        if (!pending_before_ && sigpending_has()) {
            timespec zero{0, 0};
            ::sigtimedwait(&pipe_, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    static bool sigpending_has() {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }
    sigset_t pipe_, old_;
    bool pending_before_ = false;
};

std::string refusal(int status) {
    const std::string tail = " — режим «весь трафик» не включён, остаюсь в режиме прокси";
    if (WIFEXITED(status) && WEXITSTATUS(status) == PKEXEC_DISMISSED)
        return "права на запуск sing-box не выданы (запрос отклонён)" + tail;
    if (WIFEXITED(status) && WEXITSTATUS(status) == PKEXEC_NOT_AUTHORISED)
        return "polkit не смог спросить права (нет агента polkit или пароль не подошёл)" + tail;
    return "помощник запуска sing-box с правами не сработал (код " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")" + tail;
}

}  // namespace

std::string pkexec_path() {
    return chosen(PKEXEC, "LARKWAY_TEST_PKEXEC");
}

std::string helper_path() {
    return chosen(HELPER, "LARKWAY_TEST_TUN_HELPER");
}

std::string unavailable_reason() {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0 && ::access("/dev/net/tun", F_OK) != 0)
        return "в системе нет TUN-адаптеров (/dev/net/tun)";
    if (::access(pkexec_path().c_str(), X_OK) != 0)
        return "нет polkit (pkexec) — установи пакет pkexec, чтобы включить режим «весь трафик»";
    if (::access(helper_path().c_str(), X_OK) != 0)
        return std::string("нет помощника ") + HELPER + " — переустанови пакет larkway";
#ifdef LARKWAY_TEST_ENGINE_BUILD
    if (std::getenv("LARKWAY_TEST_PKEXEC")) return "";
#endif
    if (::access(POLICY_FILE, R_OK) != 0)
        return std::string("нет правила polkit ") + POLICY_FILE + " — переустанови пакет larkway";
    return "";
}

int spawn(const fs::path& exe, const Json& config, const fs::path& cfg_path,
          const fs::path& err_file) {
    std::optional<std::string> program = files::read(exe);
    if (!program) throw IoError("не прочитан " + files::path_text(exe));
    const std::string document = json_text::indented(config, 2);
    if (cfg_path.has_parent_path()) fs::create_directories(cfg_path.parent_path());
    files::write_atomic(cfg_path, document, 0600);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string err = err_file.empty() ? "/dev/null" : files::path_text(err_file);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own, as every connection engine: the terminal's signals are not its.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Fixed paths only: nothing from outside reaches the command.
    const std::string pkexec = pkexec_path();
    const std::string helper = helper_path();
    char* argv[] = {const_cast<char*>("pkexec"), const_cast<char*>(helper.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, pkexec.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        throw std::system_error(rc, std::generic_category(), "pkexec");
    }
    bool handed = false;
    {
        NoSigpipe guard;
        handed = write_all(fds[1], std::string(HEADER_WORD) + " " + std::to_string(PROTOCOL) + " " +
                                       std::to_string(document.size()) + "\n") &&
                 write_all(fds[1], document) && write_all(fds[1], *program);
    }
    // What still sits in the pipe was not taken: a small program can fit in it whole while
    // pkexec refuses without reading a byte.
    int status = 0;
    bool ended = false;
    while (handed) {
        int unread = 0;
        if (::ioctl(fds[1], FIONREAD, &unread) != 0 || unread == 0) break;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fds[1]);
    if (!handed || ended) {
        while (!ended && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw PermissionError(refusal(status));
    }
    return pid;
}

}  // namespace larkway::engine::elevated
