// The socket calls behind the UDP check, implemented once per system (POSIX sockets,
// Winsock). The check's own steps, the loops and the answer checks, are written once in
// tester_udp.cpp on top of these.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace larkway::testing::udp::io {

using Clock = std::chrono::steady_clock;

// A descriptor or a Winsock SOCKET, widened; NO_SOCKET when there is none.
using Handle = std::intptr_t;
inline constexpr Handle NO_SOCKET = -1;

// What send_some, recv_some and start_connect return when the call would block or was
// interrupted: wait, then call again.
inline constexpr std::ptrdiff_t AGAIN = -2;

enum class Kind { Stream, Datagram };

// Whether sockets can be used at all (Winsock is started once).
bool ready();

// A non-blocking IPv4 TCP or UDP socket that no engine started meanwhile inherits and whose
// writes to a closed peer fail instead of raising SIGPIPE; NO_SOCKET on failure.
Handle open(Kind kind);
void close(Handle h) noexcept;

// Connects to 127.0.0.1:`port`: 0 when connected, AGAIN while a TCP connection is under way
// (wait until writable, then ask connect_failed), -1 on an error.
std::ptrdiff_t start_connect(Handle h, uint16_t port);
// Whether a connection started by start_connect ended in an error.
bool connect_failed(Handle h);

// Until the socket can be read (written), or false at the deadline or on an error.
bool wait_readable(Handle h, Clock::time_point deadline);
bool wait_writable(Handle h, Clock::time_point deadline);

// One send or receive: the byte count, AGAIN, or -1 on an error (recv_some gives 0 when the
// peer closed).
std::ptrdiff_t send_some(Handle h, const uint8_t* data, size_t n);
std::ptrdiff_t recv_some(Handle h, uint8_t* out, size_t n);

// The first IPv4 address of `host`. No time-out of its own: the system resolver's applies.
std::optional<std::array<uint8_t, 4>> resolve_v4(const std::string& host);

}  // namespace larkway::testing::udp::io
