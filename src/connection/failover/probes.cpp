#include "connection/failover/probes.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/concurrency.h"
#include "net/endpoints.h"
#include "net/net.h"
#include "sources/parsers_text.h"

namespace larkway::connection {
namespace {

// Bodies the probes read come through a free node, which may send anything: a health or
// trace answer is a few hundred bytes.
constexpr std::size_t PROBE_MAX_BODY = 64u << 10;

// One probe's bound while a second hop comes up, and the pause between such probes, seconds.
constexpr double HOP_PROBE_S = 3.0;
constexpr double HOP_PROBE_PAUSE_S = 0.3;

std::string proxy_of(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// The host part of an endpoint: the text before its last colon.
std::string host_of(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

}  // namespace

bool proxy_alive(int port, double timeout, const std::stop_token& stop) {
    net::Request request;
    request.url = endpoints().health;
    request.proxy = proxy_of(port);
    request.timeout = timeout;
    request.follow_redirects = false;
    request.reuse = false;
    request.max_body = PROBE_MAX_BODY;
    request.stop = stop;
    net::Response response = net::perform(request);
    return response.ok() && (response.status == 200 || response.status == 204);
}

std::string exit_ip(int port, double timeout, const std::stop_token& stop) {
    // Verified against the application's own roots, like every other request: the system's
    // store cannot be relied on (a fresh Windows fills it lazily).
    net::Request request;
    request.url = endpoints().trace;
    request.proxy = proxy_of(port);
    request.timeout = timeout;
    request.reuse = false;
    request.max_body = PROBE_MAX_BODY;
    request.stop = stop;
    net::Response response = net::perform(request);
    if (!response.ok()) return "";
    std::string body = sources::utf8_replace(response.body);
    std::string_view rest = body;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("ip=")) return std::string(line.substr(3));
    }
    return "";
}

bool via_second_hop(int port, const std::vector<Result>& pool, const std::stop_token& stop) {
    std::string exit = exit_ip(port, 10.0, stop);
    if (exit.empty()) return false;
    for (const Result& r : pool)
        if (exit == r.exit_ip || exit == host_of(r.endpoint)) return false;
    return true;
}

bool traffic_stable(int port, const StableProbe& probe, const std::stop_token& stop) {
    for (int i = 0; i < probe.checks; ++i) {
        if (i > 0 && stopped_within(stop, std::chrono::duration<double>(probe.gap))) return false;
        if (!proxy_alive(port, probe.timeout, stop)) return false;
    }
    return !stop.stop_requested();
}

bool hop_ready(int port, double timeout_s, const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    while (!stop.stop_requested()) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        if (proxy_alive(port, std::min(left, HOP_PROBE_S), stop)) return true;
        if (stopped_within(stop, std::chrono::duration<double>(HOP_PROBE_PAUSE_S))) return false;
    }
    return false;
}

}  // namespace larkway::connection
