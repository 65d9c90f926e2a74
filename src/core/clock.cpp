/*
 * Wraps the system clock and the reentrant C calendar calls, which fill a caller's struct instead
 * of a shared static one.
 */
#include "core/clock.h"

#include <chrono>

namespace larkway {

double unix_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::tm local_time(std::time_t t) {
    std::tm out{};
#ifdef _WIN32
    // Windows takes the destination first.
    localtime_s(&out, &t);
#else
    localtime_r(&t, &out);
#endif
    return out;
}

std::tm utc_time(std::time_t t) {
    std::tm out{};
#ifdef _WIN32
    gmtime_s(&out, &t);
#else
    gmtime_r(&t, &out);
#endif
    return out;
}

}  // namespace larkway
