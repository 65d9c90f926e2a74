#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/logs.h"
#include "core/paths.h"
#include "desktop/single_instance.h"

namespace larkway::desktop::desktop_os {
namespace {

int lock_fd = -1;

const logs::Logger& log() {
    return logs::get("desktop");
}

bool socket_address(sockaddr_un& address) {
    const std::string path = paths::show_socket_file().string();
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

#if defined(__APPLE__)
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE, set when the socket was made, does it
#else
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#endif

int new_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(__APPLE__)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

void set_timeout(int fd, double seconds) {
    timeval tv{static_cast<time_t>(seconds),
               static_cast<suseconds_t>((seconds - static_cast<time_t>(seconds)) * 1e6)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

bool acquire_single_instance(double wait_s) {
    paths::ensure_dirs();
    int fd = ::open(paths::lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no marker possible: run unguarded
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(POLL_S));
    }
    lock_fd = fd;
    return true;
}

void release_single_instance() {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
}

bool ask_running_instance_to_show() {
    sockaddr_un address;
    if (!socket_address(address)) return false;
    int fd = new_socket();
    if (fd < 0) return false;
    set_timeout(fd, SHOW_TIMEOUT_S);
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    long n = -1;
    while (sent && (n = ::send(fd, "show", 4, SEND_FLAGS)) < 0 && errno == EINTR) {
    }
    sent = sent && n == 4;
    ::close(fd);
    return sent;
}

ShowRequests::ShowRequests(std::function<void()> on_show) : on_show_(std::move(on_show)) {}

ShowRequests::~ShowRequests() {
    stop();
}

void ShowRequests::start() {
    try {
        paths::ensure_dirs();
        sockaddr_un address;
        if (!socket_address(address)) throw std::runtime_error("путь сокета слишком длинный");
        std::error_code ec;
        std::filesystem::remove(paths::show_socket_file(), ec);  // left by a crashed run
        int fd = new_socket();
        if (fd < 0) throw std::runtime_error(std::strerror(errno));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            throw std::runtime_error(why);
        }
        ::chmod(address.sun_path, 0600);
        handle_ = fd;
    } catch (...) {
        log().log(logs::Level::Warning, "не удалось открыть сокет для повторных запусков",
                  std::current_exception());
        return;
    }
    stopping_ = false;
    const int listening = static_cast<int>(handle_);
    thread_ = start_thread("show-requests", [this, listening] {
        while (!stopping_) {
            int client = ::accept(listening, nullptr, nullptr);
            if (client < 0) {
                if (errno == EINTR) continue;
                return;  // the socket was closed
            }
            ::fcntl(client, F_SETFD, FD_CLOEXEC);
            set_timeout(client, SHOW_TIMEOUT_S);
            char request[4];
            std::size_t got = 0;
            while (got < sizeof request) {
                // A read with a time-out is never restarted after a signal handler ran.
                long n = ::recv(client, request + got, sizeof request - got, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(client);
            if (got == 4 && std::memcmp(request, "show", 4) == 0 && !stopping_ && on_show_) {
                log().info("второй запуск попросил показать окно");
                on_show_();
            }
        }
    });
}

void ShowRequests::stop() {
    if (handle_ < 0) return;
    stopping_ = true;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread_.join();
    std::error_code ec;
    std::filesystem::remove(paths::show_socket_file(), ec);
}

}  // namespace larkway::desktop::desktop_os
