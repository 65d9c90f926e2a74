#include "core/windows_headers.h"
// After the system headers.
#include <mstcpip.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "core/socket.h"
#include "core/socket_sys.h"
#include "core/win_error.h"

namespace larkway::sock {
namespace {

SOCKET socket_of(Handle h) {
    return static_cast<SOCKET>(h);
}

bool is_loopback(const IpAddress& a) {
    static constexpr uint8_t V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.v6 ? std::memcmp(a.bytes.data(), V6_LOOPBACK, 16) == 0 : a.bytes[0] == 127;
}

// Windows answers a refused connection by retrying the SYN for about two seconds; on
// loopback a refusal is final, so the retries only stall port waits and probes.
void no_syn_retries(SOCKET s) {
    TCP_INITIAL_RTO_PARAMETERS params{};
    params.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    params.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    WSAIoctl(s, SIO_TCP_INITIAL_RTO, &params, sizeof params, nullptr, 0, &returned, nullptr,
             nullptr);
}

}  // namespace

bool ready() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

Handle open(Kind kind, bool v6) {
    if (!ready()) return NO_SOCKET;
    bool stream = kind == Kind::Stream;
    SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM,
                          stream ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return NO_SOCKET;
    u_long nonblocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
        closesocket(s);
        return NO_SOCKET;
    }
    return static_cast<Handle>(s);
}

void close(Handle h) noexcept {
    if (h != NO_SOCKET) closesocket(socket_of(h));
}

void keep_from_children(Handle h) noexcept {
    SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, 0);
}

std::ptrdiff_t start_connect(Handle h, const IpAddress& address, uint16_t port) {
    int len = 0;
    sockaddr_storage ss = sys::address_of(address, port, len);
    if (is_loopback(address)) no_syn_retries(socket_of(h));
    if (connect(socket_of(h), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return 0;
    int err = WSAGetLastError();
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS ? AGAIN : -1;
}

bool connect_failed(Handle h) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(socket_of(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return true;
    return err != 0;
}

std::ptrdiff_t send_some(Handle h, const uint8_t* data, std::size_t n) {
    int w = send(socket_of(h), reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
    if (w != SOCKET_ERROR) return w;
    return WSAGetLastError() == WSAEWOULDBLOCK ? AGAIN : -1;
}

std::ptrdiff_t recv_some(Handle h, uint8_t* out, std::size_t n) {
    int r = recv(socket_of(h), reinterpret_cast<char*>(out), static_cast<int>(n), 0);
    if (r != SOCKET_ERROR) return r;
    return WSAGetLastError() == WSAEWOULDBLOCK ? AGAIN : -1;
}

int wait_any(Watch* watches, std::size_t count, int timeout_ms) {
    std::vector<WSAPOLLFD> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = socket_of(watches[i].h);
        fds[i].events = static_cast<short>(((watches[i].want & READABLE) ? POLLRDNORM : 0) |
                                           ((watches[i].want & WRITABLE) ? POLLWRNORM : 0));
        watches[i].got = 0;
    }
    int n = WSAPoll(fds.data(), static_cast<ULONG>(count), timeout_ms < 0 ? -1 : timeout_ms);
    if (n <= 0) return n < 0 ? -1 : 0;
    for (std::size_t i = 0; i < count; ++i) {
        short r = fds[i].revents;
        watches[i].got = static_cast<short>(((r & POLLRDNORM) ? READABLE : 0) |
                                            ((r & POLLWRNORM) ? WRITABLE : 0) |
                                            ((r & (POLLERR | POLLHUP | POLLNVAL)) ? FAILED : 0));
    }
    return n;
}

Handle bind_free_port(int& port) {
    if (!ready()) throw std::system_error(WSANOTINITIALISED, win::category(), "WSAStartup");
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), win::category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = WSAGetLastError();
        closesocket(s);
        throw std::system_error(err, win::category(), "bind 127.0.0.1:0");
    }
    port = ntohs(addr.sin_port);
    return static_cast<Handle>(s);
}

bool port_free(int port) {
    if (!ready()) throw std::system_error(WSANOTINITIALISED, win::category(), "WSAStartup");
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), win::category(), "socket");
    // Without exclusive use a bind could share a port another program listens on.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    closesocket(s);
    return bound;
}

std::optional<IpAddress> resolve_v4(const std::string& host) {
    if (!ready()) return std::nullopt;
    return sys::first_v4(host);
}

}  // namespace larkway::sock
