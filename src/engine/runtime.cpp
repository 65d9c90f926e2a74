#include "engine/runtime.h"

#include "core/text.h"

#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "core/socket.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/install.h"
#include "engine/port_owner.h"
#include "engine/process_common.h"
#include "engine/process_guard.h"

namespace larkway::engine {
namespace {

// The check takes a fraction of a second and no network; this bound only keeps a hung
// engine from holding a batch forever (it then counts as a refusal naming no outbound).
constexpr double CHECK_TIMEOUT_S = 30.0;

// How long a port from free_ports is kept from later calls: well past any engine's start.
constexpr auto RECENT_PORT_HOLD = std::chrono::seconds(120);

// Sockets that close together when the holder goes, however it goes.
class HeldSockets {
  public:
    // Room for every handle up front, so none is lost to a failed push_back.
    explicit HeldSockets(int count) {
        handles_.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    }
    ~HeldSockets() {
        for (auto h : handles_) sock::close(h);
    }
    HeldSockets(const HeldSockets&) = delete;
    HeldSockets& operator=(const HeldSockets&) = delete;
    void add(sock::Handle h) { handles_.push_back(h); }

  private:
    std::vector<sock::Handle> handles_;
};

// How every engine starts: in the guard's job on Windows (tied before it runs).
StartOptions guarded() {
    StartOptions options;
    options.job = process_guard::creation_job();
    return options;
}

// A batch document logs nothing, so the engine's standard error holds only what it says when
// it cannot start: read once it has ended.
StartOptions with_error_pipe(StartOptions options) {
    options.err = Output::Capture;
    return options;
}

// One connection attempt to 127.0.0.1:`port`, at most `timeout_ms`.
bool try_connect(int port, int timeout_ms) {
    sock::Handle h = sock::open(sock::Kind::Stream);
    if (h == sock::NO_SOCKET) return false;
    bool ok = false;
    auto rc = sock::start_connect(h, sock::loopback(), static_cast<uint16_t>(port));
    if (rc == 0) {
        ok = true;
    } else if (rc == sock::AGAIN) {
        auto deadline = sock::Clock::now() + std::chrono::milliseconds(timeout_ms);
        ok = sock::wait(h, sock::WRITABLE, deadline) && !sock::connect_failed(h);
    }
    sock::close(h);
    return ok;
}

}  // namespace

std::vector<int> free_ports(int count) {
    // Ports handed out lately are not handed out again: the caller releases them at once and
    // its engine binds them a moment later, and two batches starting together must not both
    // get a port in that gap (the second engine would fail to start and cost a start-up wait).
    static std::mutex mutex;
    static std::map<int, detail::Clock::time_point> handed_out;
    std::lock_guard lock(mutex);
    auto now = detail::Clock::now();
    for (auto it = handed_out.begin(); it != handed_out.end();) {
        it = now - it->second > RECENT_PORT_HOLD ? handed_out.erase(it) : std::next(it);
    }
    if (count <= 0) return {};

    // Every socket, skipped ones too, stays bound until all are: releasing each at once
    // would let the system hand out the same port twice.
    const size_t attempts = static_cast<size_t>(count) + handed_out.size() + 16;
    HeldSockets held(attempts);
    std::vector<int> ports;
    for (size_t i = 0; i < attempts && ports.size() < static_cast<size_t>(count); ++i) {
        int port = 0;
        held.add(sock::bind_free_port(port));
        if (!handed_out.contains(port)) ports.push_back(port);
    }
    if (ports.size() < static_cast<size_t>(count))
        throw std::system_error(std::make_error_code(std::errc::address_in_use),
                                "no free local ports left");
    for (int port : ports) handed_out[port] = now;
    return ports;
}

bool port_accepts(int port, double timeout_s) {
    return try_connect(port, static_cast<int>(timeout_s * 1000));
}

bool wait_port(int port, double timeout_s, const std::function<bool()>& keep_waiting,
               double pause_s) {
    auto deadline = detail::deadline_after(timeout_s);
    const int attempt_ms = static_cast<int>(PORT_ATTEMPT_S * 1000);
    const auto pause = std::chrono::duration<double>(pause_s);
    while (detail::Clock::now() < deadline) {
        if (try_connect(port, attempt_ms)) return true;
        if (keep_waiting && !keep_waiting()) return false;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

bool wait_own_port(int pid, int port, double timeout_s, const std::function<bool()>& keep_waiting,
                   double pause_s) {
    auto deadline = detail::deadline_after(timeout_s);
    const int attempt_ms = static_cast<int>(PORT_ATTEMPT_S * 1000);
    const auto pause = std::chrono::duration<double>(pause_s);
    while (detail::Clock::now() < deadline) {
        if (try_connect(port, attempt_ms) && listens_on(pid, port) != false) return true;
        if (keep_waiting && !keep_waiting()) return false;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

std::string detail::fatal_line(std::string_view text) {
    std::string first;
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line;
        // Colour codes go ("\x1b[31mFATAL\x1b[0m[0000] ..."), as does a carriage return.
        for (size_t i = start; i < end; ++i) {
            if (text[i] == '\x1b') {
                while (i < end && text[i] != 'm') ++i;
                continue;
            }
            if (text[i] != '\r') line += text[i];
        }
        start = end + 1;
        size_t from = line.find_first_not_of(" \t");
        if (from == std::string::npos) continue;
        line.erase(0, from);
        if (line.starts_with("FATAL")) {
            // "FATAL[0000] text": the level and its time stamp go.
            size_t close = line.find(']');
            line = close == std::string::npos ? line.substr(5) : line.substr(close + 1);
            size_t text_from = line.find_first_not_of(" \t");
            return text_from == std::string::npos ? "" : line.substr(text_from);
        }
        if (first.empty()) first = line;
    }
    return first;
}

bool detail::names_node(std::string_view text) {
    if (outbound_index(text) >= 0) return true;
    for (size_t at = text.find("[n"); at != std::string_view::npos; at = text.find("[n", at + 1)) {
        size_t i = at + 2;
        const size_t first = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i > first && i < text.size() && text[i] == ']') return true;
    }
    return false;
}

bool detail::port_taken(std::string_view text) {
    const std::string lowered = text::lower(text);
    return lowered.find("address already in use") != std::string::npos ||
           lowered.find("only one usage of each socket address") != std::string::npos;
}

int detail::outbound_index(std::string_view text) {
    constexpr std::string_view word = "outbound";
    for (size_t pos = text.find(word); pos != std::string_view::npos;
         pos = text.find(word, pos + 1)) {
        size_t i = pos + word.size();
        if (i < text.size() && text[i] == 's') ++i;
        if (i >= text.size() || text[i] != '[') continue;
        size_t first_digit = ++i;
        long long value = 0;
        bool too_big = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (!too_big) value = value * 10 + (text[i] - '0');
            if (value > INT_MAX) too_big = true;
        }
        if (i == first_digit || i >= text.size() || text[i] != ']') continue;
        // A number no document could have is not an outbound position.
        if (too_big) continue;
        return static_cast<int>(value);
    }
    return -1;
}

namespace {

RunResult run_check(const fs::path& exe, const Json& config) {
    files::TempFile file(json_text::compact_ascii(config));
    // Both streams: a program that dies before its own logging prints its runtime's text
    // wherever it can.
    return run(check_command(exe, file.path()), StartOptions{Output::Capture, Output::Capture},
               CHECK_TIMEOUT_S);
}

std::string said(const RunResult& result) {
    if (result.timed_out)
        return "не ответил на check за " + std::to_string(int(CHECK_TIMEOUT_S)) + " с";
    std::string line = detail::fatal_line(result.err);
    if (line.empty()) line = detail::fatal_line(result.out);
    return line.empty() ? "код выхода " + std::to_string(result.exit_code) : line;
}

}  // namespace

CheckOutcome check_document(const fs::path& exe, const Json& config) {
    RunResult result = run_check(exe, config);
    if (result.exit_code == 0) return {};
    CheckOutcome out{false, detail::outbound_index(result.err), said(result)};
    if (out.outbound >= 0) return out;
    // Nothing to refuse in this one but the engine itself.
    const Json smallest = {{"log", {{"disabled", true}}},
                           {"outbounds", Json::array({{{"type", "direct"}, {"tag", DIRECT_TAG}}})}};
    RunResult plain = run_check(exe, smallest);
    if (plain.exit_code != 0) throw EngineBroken("движок не запускается: " + said(plain));
    return out;
}

std::optional<int> invalid_outbound(const fs::path& exe, const Json& config) {
    CheckOutcome outcome = check_document(exe, config);
    if (outcome.accepted) return std::nullopt;
    return outcome.outbound;
}

ScopedEngine::ScopedEngine(const fs::path& exe, const Json& config, int port,
                           double startup_timeout, std::stop_token cancel)
    : config_(json_text::compact_ascii(config)),
      process_(Process::start(run_command(exe, config_.path()), with_error_pipe(guarded()))) {
    try {
        process_guard::adopt(process_.pid());
        // An engine that has already exited (a refused document, a port taken meanwhile)
        // will never open its port: no use waiting out the time-out.
        started_ = wait_own_port(
                       process_.pid(), port, startup_timeout,
                       [this, &cancel] { return !process_.poll() && !cancel.stop_requested(); }) &&
                   !cancel.stop_requested();
        if (!started_ && process_.poll()) {
            std::string said;
            process_.read_outputs(1.0, nullptr, &said);
            error_ = detail::fatal_line(said);
        }
    } catch (...) {
        // No destructor runs for a half-built scope; the file goes with its member.
        stop();
        throw;
    }
}

ScopedEngine::~ScopedEngine() {
    stop();
}

void ScopedEngine::stop() noexcept {
    if (process_.valid()) {
        process_.kill();
        process_.wait();
        // The file of an engine replaced while this one ran can go now.
        remove_replaced_engines();
    }
}

int spawn_detached(const fs::path& exe, const Json& config, const fs::path& cfg_path, bool tied,
                   const fs::path& err_file) {
    if (cfg_path.has_parent_path()) fs::create_directories(cfg_path.parent_path());
    // The connection document may hold the second hop's private key: owner-only.
    files::write_atomic(cfg_path, json_text::indented(config, 2), 0600);
    StartOptions options = tied ? guarded() : StartOptions{};
    options.detached = true;
    options.err_file = err_file.empty() ? std::string() : files::path_text(err_file);
    Process process = Process::start(run_command(exe, cfg_path), options);
    return process.release();
}

}  // namespace larkway::engine
