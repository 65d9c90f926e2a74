#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/socket.h"
#include "core/socket_sys.h"

namespace larkway::sock {
bool ready() {
    return true;
}

Handle open(Kind kind, bool v6) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) return NO_SOCKET;
    // Set one by one: not every system takes these as socket() flags.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return NO_SOCKET;
    }
#if defined(__APPLE__)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

void close(Handle h) noexcept {
    if (h != NO_SOCKET) ::close(static_cast<int>(h));
}

void keep_from_children(Handle h) noexcept {
    ::fcntl(static_cast<int>(h), F_SETFD, FD_CLOEXEC);
}

std::ptrdiff_t start_connect(Handle h, const IpAddress& address, uint16_t port) {
    socklen_t len = 0;
    sockaddr_storage ss = sys::address_of(address, port, len);
    if (::connect(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
    return errno == EINPROGRESS || errno == EINTR ? AGAIN : -1;
}

bool connect_failed(Handle h) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return true;
    return error != 0;
}

std::ptrdiff_t send_some(Handle h, const uint8_t* data, std::size_t n) {
#if defined(__APPLE__)
    constexpr int flags = 0;  // SO_NOSIGPIPE, set when the socket was made, does it
#else
    constexpr int flags = MSG_NOSIGNAL;
#endif
    ssize_t w = ::send(static_cast<int>(h), data, n, flags);
    if (w >= 0) return w;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? AGAIN : -1;
}

std::ptrdiff_t recv_some(Handle h, uint8_t* out, std::size_t n) {
    ssize_t r = ::recv(static_cast<int>(h), out, n, 0);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? AGAIN : -1;
}

int wait_any(Watch* watches, std::size_t count, int timeout_ms) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = static_cast<int>(watches[i].h);
        fds[i].events = static_cast<short>(((watches[i].want & READABLE) ? POLLIN : 0) |
                                           ((watches[i].want & WRITABLE) ? POLLOUT : 0));
        watches[i].got = 0;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int n = ::poll(fds.data(), static_cast<nfds_t>(count),
                       timeout_ms < 0 ? -1 : millis_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        for (std::size_t i = 0; i < count; ++i) {
            short r = fds[i].revents;
            watches[i].got =
                static_cast<short>(((r & POLLIN) ? READABLE : 0) | ((r & POLLOUT) ? WRITABLE : 0) |
                                   ((r & (POLLERR | POLLHUP | POLLNVAL)) ? FAILED : 0));
        }
        return n;
    }
}

Handle bind_free_port(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "bind 127.0.0.1:0");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

bool port_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

std::optional<IpAddress> resolve_v4(const std::string& host) {
    if (!ready()) return std::nullopt;
    return sys::first_v4(host);
}

}  // namespace larkway::sock
