// The running desktop program's show requests (POSIX): a read of the request that a signal
// interrupts goes on. The socket has a receive time-out, and the kernel never restarts such a
// read after a handler ran, SA_RESTART or not (signal(7)): any handler in the process, a
// library's included, makes the read fail with EINTR.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "core/paths.h"
#include "desktop/single_instance.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::desktop::desktop_os {
namespace {

volatile sig_atomic_t handled = 0;

extern "C" void on_test_signal(int) {
    handled = 1;
}

// The thread of this process named `name`, by its kernel ID.
std::optional<pid_t> thread_named(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return std::nullopt;
    std::optional<pid_t> found;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = std::stoi(entry->d_name);
    }
    ::closedir(tasks);
    return found;
}

// Whether the thread waits in the system call numbered `call` (Linux's /proc/…/syscall).
bool waits_in(pid_t tid, long call) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == call;
}

TEST(ShowRequests, ARequestWhoseReadASignalInterruptsIsStillRead) {
#if !defined(__linux__)
    GTEST_SKIP() << "reads a thread's system call from /proc";
#else
    test::TempHome home;
    struct sigaction action {};
    action.sa_handler = on_test_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

    std::atomic<int> shown = 0;
    ShowRequests requests([&] { ++shown; });
    requests.start();
    std::optional<pid_t> listener;
    ASSERT_TRUE(test::wait_until(
        [&] { return (listener = thread_named("show-requests")).has_value(); }, 10.0));

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = paths::show_socket_file().string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, "sh", 2, MSG_NOSIGNAL), 2);
    // Half the request is in; the listener waits for the rest when the signal comes.
    ASSERT_TRUE(test::wait_until([&] { return waits_in(*listener, SYS_recvfrom); }, 10.0));
    handled = 0;
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), *listener, SIGUSR2), 0);
    // The handler ran, and the thread waits again: for the rest of the request, or (having
    // dropped it) for the next caller.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return handled && (waits_in(*listener, SYS_recvfrom) ||
                               waits_in(*listener, SYS_accept) || waits_in(*listener, SYS_accept4));
        },
        10.0));
    // A dropped request shows as a closed socket here, or as no call.
    EXPECT_EQ(::send(fd, "ow", 2, MSG_NOSIGNAL), 2) << std::strerror(errno);
    EXPECT_TRUE(test::wait_until([&] { return shown.load() == 1; }, 10.0))
        << "the request was dropped";
    ::close(fd);
    requests.stop();
    ::sigaction(SIGUSR2, &previous, nullptr);
#endif
}

}  // namespace
}  // namespace larkway::desktop::desktop_os
#endif
