// Small pieces that each system's process code shares.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkway::engine::detail {

using Clock = std::chrono::steady_clock;

inline Clock::time_point deadline_after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// argv[0] is the program's path; without one there is nothing to start. Counts the start
// (processes_started).
void require_program(const std::vector<std::string>& argv);

}  // namespace larkway::engine::detail
