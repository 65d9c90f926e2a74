// The UDP check's sockets over POSIX.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/loopback_addr.h"
#include "testing/tester_udp_io.h"

namespace larkway::testing::udp::io {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // macOS: SO_NOSIGPIPE on the socket instead
#endif

int fd_of(Handle h) {
    return static_cast<int>(h);
}

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool wait_for(Handle h, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_of(h), events, 0};
        int r = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & events);
    }
}

}  // namespace

bool ready() {
    return true;
}

Handle open(Kind kind) {
    int fd = ::socket(AF_INET, kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) return NO_SOCKET;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

void close(Handle h) noexcept {
    ::close(fd_of(h));
}

std::ptrdiff_t start_connect(Handle h, uint16_t port) {
    sockaddr_in to = engine::loopback_v4(port);
    if (::connect(fd_of(h), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    return errno == EINPROGRESS ? AGAIN : -1;
}

bool connect_failed(Handle h) {
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd_of(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0;
}

bool wait_readable(Handle h, Clock::time_point deadline) {
    return wait_for(h, POLLIN, deadline);
}

bool wait_writable(Handle h, Clock::time_point deadline) {
    return wait_for(h, POLLOUT, deadline);
}

std::ptrdiff_t send_some(Handle h, const uint8_t* data, size_t n) {
    ssize_t w = ::send(fd_of(h), data, n, SEND_FLAGS);
    return w < 0 && would_block() ? AGAIN : w;
}

std::ptrdiff_t recv_some(Handle h, uint8_t* out, size_t n) {
    ssize_t r = ::recv(fd_of(h), out, n, 0);
    return r < 0 && would_block() ? AGAIN : r;
}

std::optional<std::array<uint8_t, 4>> resolve_v4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    return out;
}

}  // namespace larkway::testing::udp::io
