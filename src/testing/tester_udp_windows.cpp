// The UDP check's sockets over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "engine/loopback_addr.h"
#include "testing/tester_udp_io.h"

namespace larkway::testing::udp::io {

namespace {

SOCKET socket_of(Handle h) {
    return static_cast<SOCKET>(h);
}

bool wait_for(Handle h, short events, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    WSAPOLLFD p{};
    p.fd = socket_of(h);
    p.events = events;
    int r = WSAPoll(&p, 1, left.count() < 0 ? 0 : static_cast<INT>(left.count()));
    return r > 0 && (p.revents & events);
}

}  // namespace

bool ready() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

Handle open(Kind kind) {
    bool stream = kind == Kind::Stream;
    SOCKET s =
        WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                   nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return NO_SOCKET;
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    return static_cast<Handle>(s);
}

void close(Handle h) noexcept {
    closesocket(socket_of(h));
}

std::ptrdiff_t start_connect(Handle h, uint16_t port) {
    sockaddr_in to = engine::loopback_v4(port);
    if (connect(socket_of(h), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    return WSAGetLastError() == WSAEWOULDBLOCK ? AGAIN : -1;
}

bool connect_failed(Handle h) {
    int err = 0;
    int len = sizeof err;
    return getsockopt(socket_of(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) !=
               0 ||
           err != 0;
}

bool wait_readable(Handle h, Clock::time_point deadline) {
    return wait_for(h, POLLRDNORM, deadline);
}

bool wait_writable(Handle h, Clock::time_point deadline) {
    return wait_for(h, POLLWRNORM, deadline);
}

std::ptrdiff_t send_some(Handle h, const uint8_t* data, size_t n) {
    int w = send(socket_of(h), reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
    return w == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? AGAIN : w;
}

std::ptrdiff_t recv_some(Handle h, uint8_t* out, size_t n) {
    int r = recv(socket_of(h), reinterpret_cast<char*>(out), static_cast<int>(n), 0);
    return r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? AGAIN : r;
}

std::optional<std::array<uint8_t, 4>> resolve_v4(const std::string& host) {
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOA* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    freeaddrinfo(found);
    return out;
}

}  // namespace larkway::testing::udp::io
