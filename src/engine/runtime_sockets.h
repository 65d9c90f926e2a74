// The socket calls behind free_ports and the port wait, implemented once per system; the
// loops around them are written once in runtime.cpp.
#pragma once

#include <cstdint>

namespace larkway::engine::sockets {

// A descriptor or a Winsock SOCKET, widened.
using Handle = std::intptr_t;

// A TCP socket that no engine inherits, bound to 127.0.0.1 on a port the system picked;
// the port goes to `port`. Throws std::system_error.
Handle bind_free_port(int& port);
void close(Handle h) noexcept;

// One connection attempt to 127.0.0.1:`port`, at most `timeout_ms`.
bool try_connect(int port, int timeout_ms);

}  // namespace larkway::engine::sockets
