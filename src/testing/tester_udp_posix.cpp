// The UDP check over POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "sources/endpoints.h"
#include "testing/tester.h"
#include "testing/tester_udp.h"

namespace larkway::testing {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // macOS: SO_NOSIGPIPE on the socket instead
#endif

// A socket that no engine started meanwhile inherits, and whose writes to a closed peer
// fail instead of raising SIGPIPE.
int open_socket(int type) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

int to_ms(double seconds) {
    return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & events);
    }
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::milliseconds(to_ms(seconds));
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool connect_within(int fd, const sockaddr_in& to, double timeout) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno != EINPROGRESS) return false;
    if (rc != 0) {
        if (!wait_for(fd, POLLOUT, after(timeout))) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    return true;
}

bool send_all(int fd, const uint8_t* data, size_t n, double timeout) {
    auto deadline = after(timeout);
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, SEND_FLAGS);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_exact(int fd, uint8_t* out, size_t n, double timeout) {
    auto deadline = after(timeout);
    while (n > 0) {
        if (!wait_for(fd, POLLIN, deadline)) return false;
        ssize_t r = ::recv(fd, out, n, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) return false;  // an error, or the peer closed early
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The first IPv4 address of `host`. No time-out of its own: the system resolver's applies.
std::optional<std::array<uint8_t, 4>> resolve_v4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    ::freeaddrinfo(found);
    return out;
}

std::array<uint8_t, 12> transaction_id() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::array<uint8_t, 12> id{};
    for (auto& b : id) b = static_cast<uint8_t>(gen() & 0xff);
    return id;
}

}  // namespace

bool _udp_ok(int port, double timeout) {
    if (port <= 0 || port > 65535) return false;
    Socket tcp(open_socket(SOCK_STREAM));
    if (!tcp.valid() || !connect_within(tcp.get(), loopback(static_cast<uint16_t>(port)), timeout))
        return false;

    uint8_t choice[2];
    if (!send_all(tcp.get(), udp::GREETING.data(), udp::GREETING.size(), timeout) ||
        !read_exact(tcp.get(), choice, sizeof choice, timeout))
        return false;
    uint8_t reply[10];
    if (!send_all(tcp.get(), udp::ASSOCIATE.data(), udp::ASSOCIATE.size(), timeout) ||
        !read_exact(tcp.get(), reply, sizeof reply, timeout))
        return false;
    if (reply[1] != 0) return false;
    // The relay is always on the engine's own address; the one in the reply is ignored.
    uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);

    auto [host, stun_port] = udp::stun_target(endpoints().stun);
    auto stun_ip = resolve_v4(host);
    if (!stun_ip) return false;

    Socket sock(open_socket(SOCK_DGRAM));
    sockaddr_in relay = loopback(relay_port);
    // Connected: only datagrams from the relay reach this socket.
    if (!sock.valid() || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&relay), sizeof relay))
        return false;
    udp::Datagram datagram = udp::stun_datagram(*stun_ip, stun_port, transaction_id());
    if (::send(sock.get(), datagram.data(), datagram.size(), SEND_FLAGS) !=
        static_cast<ssize_t>(datagram.size()))
        return false;

    auto deadline = after(timeout);
    uint8_t answer[2048];
    for (;;) {
        if (!wait_for(sock.get(), POLLIN, deadline)) return false;
        ssize_t n = ::recv(sock.get(), answer, sizeof answer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A refused relay port shows as an error here; anything else is the first datagram.
        return n >= static_cast<ssize_t>(udp::MIN_ANSWER);
    }
}

}  // namespace larkway::testing
