// Who holds a local TCP port: a port that accepts connections may be another program's (a
// proxy the user runs, a debugger), and a started engine counts as listening only where its
// own process holds the listener.
#pragma once

#include <optional>

namespace larkway::engine {

// Whether process `pid` holds a TCP listener on 127.0.0.1:`port` (or on every address).
// Nothing where the system cannot tell: macOS (the test bind before the start stands in) or a
// process this user may not look into.
std::optional<bool> listens_on(int pid, int port);

}  // namespace larkway::engine
