// The UDP check over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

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

bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

class Socket {
  public:
    explicit Socket(SOCKET s) : s_(s) {}
    ~Socket() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return s_; }
    bool valid() const { return s_ != INVALID_SOCKET; }

  private:
    SOCKET s_;
};

Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::milliseconds(seconds <= 0 ? 0 : static_cast<long long>(seconds * 1000.0));
}

bool wait_for(SOCKET s, short events, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    int r = WSAPoll(&p, 1, left.count() < 0 ? 0 : static_cast<INT>(left.count()));
    return r > 0 && (p.revents & events);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool connect_within(SOCKET s, const sockaddr_in& to, double timeout) {
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (!wait_for(s, POLLWRNORM, after(timeout))) return false;
        int err = 0;
        int len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
            err != 0)
            return false;
    }
    return true;
}

bool send_all(SOCKET s, const uint8_t* data, size_t n, double timeout) {
    auto deadline = after(timeout);
    while (n > 0) {
        int w = send(s, reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
        if (w == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
            if (!wait_for(s, POLLWRNORM, deadline)) return false;
            continue;
        }
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_exact(SOCKET s, uint8_t* out, size_t n, double timeout) {
    auto deadline = after(timeout);
    while (n > 0) {
        if (!wait_for(s, POLLRDNORM, deadline)) return false;
        int r = recv(s, reinterpret_cast<char*>(out), static_cast<int>(n), 0);
        if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (r <= 0) return false;
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::optional<std::array<uint8_t, 4>> resolve_v4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    freeaddrinfo(found);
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
    if (port <= 0 || port > 65535 || !winsock_ready()) return false;
    Socket tcp(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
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
    uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);

    auto [host, stun_port] = udp::stun_target(endpoints().stun);
    auto stun_ip = resolve_v4(host);
    if (!stun_ip) return false;

    Socket sock(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    sockaddr_in relay = loopback(relay_port);
    if (!sock.valid() ||
        connect(sock.get(), reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0)
        return false;
    udp::Datagram datagram = udp::stun_datagram(*stun_ip, stun_port, transaction_id());
    if (send(sock.get(), reinterpret_cast<const char*>(datagram.data()),
             static_cast<int>(datagram.size()), 0) != static_cast<int>(datagram.size()))
        return false;

    if (!wait_for(sock.get(), POLLRDNORM, after(timeout))) return false;
    char answer[2048];
    int n = recv(sock.get(), answer, sizeof answer, 0);
    return n >= static_cast<int>(udp::MIN_ANSWER);
}

}  // namespace larkway::testing
