#include "engine/process.h"

#include <algorithm>
#include <chrono>

namespace larkway::engine {

RunResult run(const std::vector<std::string>& argv, const StartOptions& options, double timeout_s) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_s));
    auto remaining = [&] {
        return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
    };
    RunResult result;
    Process process = Process::start(argv, options);
    bool complete = process.read_outputs(remaining(), &result.out, &result.err);
    std::optional<int> code;
    if (complete) code = process.wait_for(remaining());
    if (!code) {
        // A child that outlives its time-out is not left behind.
        process.kill();
        result.exit_code = process.wait();
        result.timed_out = true;
        return result;
    }
    result.exit_code = *code;
    return result;
}

RunResult run_captured(const std::vector<std::string>& argv, double timeout_s) {
    return run(argv, StartOptions{Output::Capture, Output::Capture, false}, timeout_s);
}

std::string quote_windows_arg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string quoted = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Backslashes before the closing quote must not escape it.
            quoted.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
            quoted += '"';
        } else {
            quoted.append(backslashes, '\\');
            quoted += arg[i];
        }
    }
    quoted += '"';
    return quoted;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += ' ';
        line += quote_windows_arg(arg);
    }
    return line;
}

}  // namespace larkway::engine
