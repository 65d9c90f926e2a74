// Who holds a local TCP port: a port that accepts connections may be another program's (a
// proxy the user runs, a debugger), and a started engine counts as listening only where its
// own process holds the listener.
#pragma once

#include <optional>
#include <set>

namespace larkway::engine {

// Whether process `pid` holds a TCP listener on 127.0.0.1:`port` (or on every address).
// Nothing where the system cannot tell: macOS (the test bind before the start stands in) or a
// process this user may not look into.
std::optional<bool> listens_on(int pid, int port);

#ifdef __linux__
namespace detail {
// Where Linux tells the listeners: the kernel's socket diagnostics (listeners only, in binary)
// or its text tables /proc/net/tcp and tcp6 (every socket), the fallback.
enum class ListenerSource { diagnostics, tables };
// The socket inodes of TCP listeners on 127.0.0.1:`port` or every address (IPv4 and IPv6
// forms), from `source`; nothing when it does not answer.
std::optional<std::set<unsigned long>> local_listeners(int port, ListenerSource source);
}  // namespace detail
#endif

}  // namespace larkway::engine
