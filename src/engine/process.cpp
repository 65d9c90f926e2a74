#include "engine/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "engine/process_common.h"

namespace larkway::engine {

namespace {

std::atomic<std::uint64_t> started{0};

}  // namespace

void detail::require_program(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) throw std::invalid_argument("no program to start");
    started.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t processes_started() {
    return started.load(std::memory_order_relaxed);
}

// What a Process owns (handle and pipes) is freed only by its destructor, which each system
// writes; moving and releasing hand the old contents to a temporary that is destroyed.

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      handle_(std::exchange(other.handle_, 0)),
      out_pipe_(std::exchange(other.out_pipe_, -1)),
      err_pipe_(std::exchange(other.err_pipe_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    Process taken(std::move(other));
    std::swap(pid_, taken.pid_);
    std::swap(exit_code_, taken.exit_code_);
    std::swap(handle_, taken.handle_);
    std::swap(out_pipe_, taken.out_pipe_);
    std::swap(err_pipe_, taken.err_pipe_);
    return *this;
}

int Process::release() {
    Process dropped;
    std::swap(handle_, dropped.handle_);
    std::swap(out_pipe_, dropped.out_pipe_);
    std::swap(err_pipe_, dropped.err_pipe_);
    return std::exchange(pid_, -1);
}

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
