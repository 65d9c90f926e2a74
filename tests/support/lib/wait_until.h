// Polls a condition until it holds or the time is up: the one way tests wait for processes,
// files and sockets that another process changes. Header-only, so the Windows tests built
// apart from the test support can use it too.
#pragma once

#include <chrono>
#include <thread>

namespace larkway::test {

template <typename Condition>
bool wait_until(Condition condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace larkway::test
