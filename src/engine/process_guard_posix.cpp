// The watcher variant of the guard, used wherever no job object exists: each engine gets a
// background shell loop that ends it once the application is gone. Linux's parent-death
// signal is not used: it fires when the spawning *thread* ends, and engines are started
// from short-lived job threads.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "core/logs.h"
#include "core/utf8.h"
#include "engine/process_guard.h"

namespace larkway::engine::process_guard {
namespace {

// The application as its engines' watchers know it, once the guard is on; set once by
// enable() before other threads exist, read after. Built on first use: enable() may run
// during another file's static initialisation.
detail::Identity& owner_identity() {
    static detail::Identity identity;
    return identity;
}
// Whether enable() has set it.
std::atomic<bool> enabled{false};

}  // namespace

bool enable() {
    int self = static_cast<int>(::getpid());
    std::optional<std::string> start = detail::start_time(self);
    if (!start) {
        logs::get("guard").warning(
            "время запуска программы не прочитано: движки не будут завершаться вместе с ней");
        return false;
    }
    owner_identity() = detail::Identity{self, *start};
    enabled.store(true);
    return true;
}

std::uintptr_t creation_job() {
    return 0;  // no job objects here: adopt() sets a watcher after the start
}

bool adopt(int pid) {
    if (!enabled.load()) return false;
    try {
        // The engine is our child and not yet collected, so its ID is still its own here.
        std::optional<std::string> start = detail::start_time(pid);
        if (!start) {
            throw std::runtime_error("время запуска движка не прочитано (движок уже завершился?)");
        }
        RunResult result =
            run({"/bin/sh", "-c",
                 detail::watcher_script(owner_identity(), detail::Identity{pid, *start})},
                StartOptions{Output::Discard, Output::Capture}, ADOPT_TIMEOUT_S);
        if (result.timed_out) {
            throw std::runtime_error("/bin/sh не завершился за 5 с");
        }
        if (result.exit_code != 0) {
            std::string message = "/bin/sh завершился с кодом " + std::to_string(result.exit_code);
            if (!result.err.empty()) message += ": " + result.err;
            throw std::runtime_error(message);
        }
        return true;
    } catch (...) {
        logs::get("guard").log(logs::Level::Warning,
                               "не удалось приставить сторожа к движку pid=" + std::to_string(pid),
                               std::current_exception());
        return false;
    }
}

bool alive(int pid) {
    // 0 and negative IDs name process groups for waitpid and kill.
    if (pid <= 0) return false;
    // An ended child stays a zombie, which passes the signal-0 test, until its status is
    // collected; collecting it here settles the question.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

bool terminate(int pid) {
    if (pid <= 0) return true;
    if (::kill(pid, SIGTERM) != 0) return errno == ESRCH;
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(TERMINATE_GRACE_S));
    while (alive(pid)) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(TERMINATE_POLL_S));
    }
    return true;
}

std::optional<std::string> detail::libproc_path(int pid, const char* library) {
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    using ProcPidPath = int (*)(int, void*, uint32_t);
    auto fn = reinterpret_cast<ProcPidPath>(::dlsym(handle, "proc_pidpath"));
    std::optional<std::string> path;
    if (fn) {
        std::string buffer(4096, '\0');  // PROC_PIDPATHINFO_MAXSIZE
        int n = fn(pid, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (n > 0) {
            buffer.resize(static_cast<size_t>(n));
            path = text::utf8_replace(buffer);
        }
    }
    ::dlclose(handle);
    return path;
}

}  // namespace larkway::engine::process_guard
