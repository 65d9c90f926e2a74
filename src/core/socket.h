// The one socket layer of the application, implemented once per system (POSIX sockets,
// Winsock): non-blocking TCP and UDP sockets that no engine inherits, connects that finish
// later, waits with deadlines, free local ports. Domain code (the port wait, the checks,
// the prefilter) is written once on top of it and holds no system conditionals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/ip_address.h"

namespace larkway::sock {

using Clock = std::chrono::steady_clock;

// A descriptor or a Winsock SOCKET, widened; NO_SOCKET when there is none.
using Handle = std::intptr_t;
inline constexpr Handle NO_SOCKET = -1;

// What send_some, recv_some and start_connect return when the call would block or was
// interrupted: wait, then call again.
inline constexpr std::ptrdiff_t AGAIN = -2;

enum class Kind { Stream, Datagram };

// Readiness to wait for, and what a wait found (also ERROR for a failed socket).
inline constexpr short READABLE = 1;
inline constexpr short WRITABLE = 2;
inline constexpr short FAILED = 4;

// Whether sockets can be used at all (Winsock is started once).
bool ready();

// A non-blocking socket of the address's family (IPv4 when none is given) that no engine
// started meanwhile inherits and whose writes to a closed peer fail instead of raising
// SIGPIPE; NO_SOCKET on failure.
Handle open(Kind kind, bool v6 = false);
void close(Handle h) noexcept;
// Keeps a socket made elsewhere (by a library) from being inherited by child processes.
void keep_from_children(Handle h) noexcept;

// Connects to address:port: 0 when connected, AGAIN while a TCP connection is under way
// (wait until writable, then ask connect_failed), -1 on an error.
std::ptrdiff_t start_connect(Handle h, const IpAddress& address, uint16_t port);
// Whether a connection started by start_connect ended in an error.
bool connect_failed(Handle h);

// One send or receive: the byte count, AGAIN, or -1 on an error (recv_some gives 0 when the
// peer closed).
std::ptrdiff_t send_some(Handle h, const uint8_t* data, std::size_t n);
std::ptrdiff_t recv_some(Handle h, uint8_t* out, std::size_t n);

struct Watch {
    Handle h = NO_SOCKET;
    short want = 0;  // READABLE and/or WRITABLE
    short got = 0;   // filled by wait_any
};
// Waits until one of the sockets is ready or `timeout_ms` passes (negative: no limit); the
// number of ready sockets, 0 at the time-out, -1 on an error. Interruptions are retried.
int wait_any(Watch* watches, std::size_t count, int timeout_ms);

// Until the socket is ready for `want`, or false at the deadline or on an error.
bool wait(Handle h, short want, Clock::time_point deadline);

// A TCP socket bound to 127.0.0.1 on a port the system picked (not listening); the port goes
// to `port`. Throws std::system_error.
Handle bind_free_port(int& port);

// Whether a TCP listener could take 127.0.0.1:`port` now: a test bind, released at once.
// Connections of an earlier listener still closing do not count (the engine binds with
// address reuse); a listener of any other program, on 127.0.0.1 or on every address, does.
bool port_free(int port);

// The first IPv4 address of `host` by the system's resolver (blocking, under the resolver's
// own time-outs); nothing when it has none.
std::optional<IpAddress> resolve_v4(const std::string& host);

// The loopback address 127.0.0.1.
IpAddress loopback();

// Milliseconds from now until `deadline`, never below 0.
int millis_until(Clock::time_point deadline);

}  // namespace larkway::sock
