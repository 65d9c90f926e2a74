/*
 * Turns absolute deadlines into the millisecond timeouts wait_any takes, and builds the loopback
 * address.
 */
#include "core/socket.h"

namespace larkway::sock {

// The remaining time is computed anew each round, so an early wake-up with nothing ready does not
// extend the deadline.
bool wait(Handle h, short want, Clock::time_point deadline) {
    for (;;) {
        Watch w{h, want, 0};
        int n = wait_any(&w, 1, millis_until(deadline));
        if (n < 0) return false;
        // A failed socket also returns true, so true does not prove that `want` was met.
        if (n > 0) return (w.got & want) != 0 || (w.got & FAILED) != 0;
        if (Clock::now() >= deadline) return false;
    }
}

IpAddress loopback() {
    IpAddress a;
    a.bytes[0] = 127;
    a.bytes[3] = 1;
    return a;
}

int millis_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Round up, so a wait never ends just before its deadline and spins.
    if (left.count() <= 0) return Clock::now() < deadline ? 1 : 0;
    // With 250.7 ms left the cast gives 250 and the result is 251. The cap, about 12 days, keeps
    // the value within int; wait() simply loops again after it.
    return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

}  // namespace larkway::sock
