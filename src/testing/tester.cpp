#include "testing/tester.h"
#include "core/clock.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>

#include "core/concurrency.h"
#include "core/json_text.h"
#include "sources/endpoints.h"

namespace larkway::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Speeds below one chunk of the stream say nothing about the node.
constexpr long long SPEED_CHUNK = 65536;

double round_to(double value, int digits) {
    double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every check request opens a fresh connection through the node's port: a kept connection
// would carry the next request past the node's own answer.
net::Response get(net::Client& client, const std::string& url, const std::string& proxy,
                  double timeout, bool follow_redirects = false, bool verify_tls = true) {
    net::Request r;
    r.url = url;
    r.proxy = proxy;
    r.timeout = timeout;
    r.follow_redirects = follow_redirects;
    r.verify_tls = verify_tls;
    r.reuse = false;
    return client.perform(r);
}

// The local port of "http://127.0.0.1:{port}"; 0 when the text names none.
int proxy_port(const std::string& proxy) {
    std::string text = proxy;
    while (!text.empty() && text.back() == '/') text.pop_back();
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return 0;
    try {
        size_t used = 0;
        int port = std::stoi(text.substr(colon + 1), &used);
        return used == text.size() - colon - 1 && port > 0 && port < 65536 ? port : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// A JSON field as text: texts as they are, other scalars in their JSON form, else empty.
std::string field_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_structured()) return {};
    return it->dump();
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Holds one check slot for a scope.
class SlotHold {
  public:
    // The destructor gives the slot back also when the check throws. Copying is barred because a
    // copy would release the same slot twice, and the CheckSlots object must outlive the hold,
    // which keeps just a reference.
    explicit SlotHold(CheckSlots& slots) : slots_(slots) { slots_.acquire(); }
    ~SlotHold() { slots_.release(); }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

  private:
    CheckSlots& slots_;
};

std::string hold_error(double hold_s) {
    return "оборвался через " + std::to_string(std::llround(hold_s)) + "с (похоже на DPI)";
}

}  // namespace

std::map<std::string, std::vector<std::string>> LOCAL_SITES() {
    return {{"RU", endpoints().ru_sites}};
}

Result _blank_result(const Node& node) {
    Result r;
    r.key = node.key();
    r.name = node.name;
    r.protocol = node.protocol;
    r.endpoint = node.endpoint();
    r.source = node.source;
    r.security = node.security();
    r.transport = node.transport();
    r.node = node.to_dict();
    r.checked_at = unix_time();
    return r;
}

Result _failed(const Node& node, const std::string& error) {
    Result r = _blank_result(node);
    r.error = error;
    return r;
}

Latency _latency(net::Client& client, const std::string& proxy, int attempts, double timeout) {
    const std::string& url = endpoints().health;
    std::vector<double> samples;
    std::string error;
    for (int i = 0; i < attempts; ++i) {
        auto start = Clock::now();
        net::Response r = get(client, url, proxy, timeout);
        if (!r.ok()) {
            error = r.failure_kind;
            continue;
        }
        if (r.status != 200 && r.status != 204) {
            error = "health " + std::to_string(r.status);
            continue;
        }
        samples.push_back(seconds_since(start) * 1000.0);
    }
    if (samples.empty()) return Latency{std::nullopt, error};
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
    return Latency{median, ""};
}

std::pair<std::string, std::string> _meta(net::Client& client, const std::string& proxy,
                                          double timeout) {
    struct Service {
        std::string url;
        const char* ip_field;
        const char* country_field;
    };
    const Endpoints& e = endpoints();
    const Service services[] = {{e.geo_primary, "query", "countryCode"},
                                {e.geo_secondary, "ip", "country"}};
    for (const auto& s : services) {
        net::Response r = get(client, s.url, proxy, timeout, true);
        if (!r.ok() || r.status != 200) continue;
        // Whatever the declared content type: the services are not careful about it.
        Json body = json_text::parse_or_discarded(r.body);
        if (!body.is_object()) continue;
        std::string ip = field_text(body, s.ip_field);
        if (ip.empty()) continue;
        return {ip, upper(field_text(body, s.country_field))};
    }
    return {"", ""};
}

std::optional<bool> _local_ok(net::Client& client, const std::string& proxy,
                              const std::string& country) {
    if (country.empty()) return std::nullopt;
    auto sites = LOCAL_SITES();
    auto it = sites.find(country);
    if (it == sites.end()) return std::nullopt;
    const std::vector<std::string>& urls = it->second;
    // Domestic sites are checked for reachability only: their certificates are not ours to
    // judge, and a redirect or a 403 still shows the site answered.
    std::vector<char> open(urls.size(), 0);
    auto fetch = [&](size_t i) {
        net::Response r = get(client, urls[i], proxy, LOCAL_TIMEOUT_S, false, false);
        open[i] = r.ok() && r.status > 0 && r.status < 500;
    };
    {
        TaskGroup group;
        for (size_t i = 1; i < urls.size(); ++i) group.spawn([&fetch, i] { fetch(i); });
        if (!urls.empty()) fetch(0);
        group.wait();
    }
    return std::all_of(open.begin(), open.end(), [](char o) { return o != 0; });
}

bool _ports_ok(net::Client& client, const std::string& proxy, double timeout) {
    net::Response r = get(client, endpoints().health_8080, proxy, timeout);
    return r.ok() && (r.status == 200 || r.status == 204);
}

std::optional<double> _speed(net::Client& client, const std::string& proxy, long long bytes,
                             double timeout) {
    std::string url = endpoints().speed;
    url += (url.find('?') == std::string::npos ? "?" : "&");
    url += "bytes=" + std::to_string(bytes);
    long long received = 0;
    net::Request r;
    r.url = url;
    r.proxy = proxy;
    r.timeout = timeout;
    r.reuse = false;
    r.sink = [&received](const char*, std::size_t n) {
        received += static_cast<long long>(n);
        return true;
    };
    auto start = Clock::now();
    client.perform(r);  // a failure or the time-out only ends the counting
    double elapsed = seconds_since(start);
    if (received < SPEED_CHUNK || elapsed <= 0) return std::nullopt;
    return static_cast<double>(received) * 8.0 / elapsed / 1'000'000.0;
}

std::pair<std::string, std::string> probe_exit(int port, double timeout) {
    net::Client client;
    return _meta(client, "http://127.0.0.1:" + std::to_string(port), timeout);
}

Result _check(net::Client& client, const std::string& proxy, const Node& node,
              const TestOptions& options, CheckSlots& slots) {
    Result result = _blank_result(node);
    double first_median = 0.0;
    {
        SlotHold slot(slots);
        Latency latency = _latency(client, proxy, options.attempts, options.request_timeout);
        if (!latency.ms) {
            result.error = latency.error;
            return result;
        }
        first_median = *latency.ms;
        result.alive = true;
        result.latency_ms = round_to(first_median, 1);

        std::tie(result.exit_ip, result.country) = _meta(client, proxy, options.meta_timeout);

        // Sites, port and UDP at once; UDP runs on this thread to spare one.
        std::optional<bool> local;
        bool ports = false;
        {
            TaskGroup group;
            const std::string country = result.country;
            group.spawn([&, country] { local = _local_ok(client, proxy, country); });
            group.spawn([&] { ports = _ports_ok(client, proxy, options.request_timeout); });
            bool udp = _udp_ok(proxy_port(proxy), options.request_timeout);
            group.wait();
            result.udp_ok = udp;
        }
        result.local_ok = local;
        result.ports_ok = ports;

        if (options.speed) {
            auto mbps = _speed(client, proxy, options.speed_bytes, options.speed_timeout);
            if (mbps) result.speed_mbps = round_to(*mbps, 2);
        }
    }

    // A negative hold is as meaningless as none.
    if (options.hold_s > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.hold_s));
        Latency survival;
        {
            SlotHold slot(slots);
            survival = _latency(client, proxy, 1, options.request_timeout);
        }
        if (!survival.ms) {
            result.alive = false;
            result.error = hold_error(options.hold_s);
            return result;
        }
        result.stable = true;
        result.latency_ms = round_to(std::min(first_median, *survival.ms), 1);
    }
    return result;
}

}  // namespace larkway::testing
