#include "probing/tester.h"
#include "core/clock.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>

#include "core/json_text.h"
#include "net/endpoints.h"

namespace larkway::probing {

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
net::Request check_request(const std::string& url, const std::string& proxy, double timeout,
                           bool follow_redirects = false, bool verify_tls = true) {
    net::Request r;
    r.url = url;
    r.proxy = proxy;
    r.timeout = timeout;
    r.follow_redirects = follow_redirects;
    r.verify_tls = verify_tls;
    r.reuse = false;
    return r;
}

net::Response get(net::Client& client, const std::string& url, const std::string& proxy,
                  double timeout, bool follow_redirects = false, bool verify_tls = true) {
    return client.perform(check_request(url, proxy, timeout, follow_redirects, verify_tls));
}

// The local port of "http://127.0.0.1:{port}"; 0 when the text names none.
int proxy_port(std::string_view proxy) {
    while (!proxy.empty() && proxy.back() == '/') proxy.remove_suffix(1);
    auto colon = proxy.rfind(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view digits = proxy.substr(colon + 1);
    int port = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return port > 0 && port < 65536 ? port : 0;
}

// A JSON field as text: texts as they are, other scalars in their JSON form, else empty.
std::string field_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_structured()) return {};
    return it->dump();
}

// Holds one check slot for a scope.
class SlotHold {
  public:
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

// The requests of the local-site check for a country; nothing when it has no site list.
// Domestic sites are checked for reachability only: their certificates are not ours to
// judge, and a redirect or a 403 still shows the site answered.
std::optional<std::vector<net::Request>> local_requests(const std::string& proxy,
                                                        const std::string& country) {
    if (country.empty()) return std::nullopt;
    auto sites = LOCAL_SITES();
    auto it = sites.find(country);
    if (it == sites.end()) return std::nullopt;
    std::vector<net::Request> requests;
    for (const std::string& url : it->second)
        requests.push_back(check_request(url, proxy, LOCAL_TIMEOUT_S, false, false));
    return requests;
}

bool site_open(const net::Response& r) {
    return r.ok() && r.status > 0 && r.status < 500;
}

net::Request ports_request(const std::string& proxy, double timeout) {
    return check_request(endpoints().health_8080, proxy, timeout);
}

bool ports_answer(const net::Response& r) {
    return r.ok() && (r.status == 200 || r.status == 204);
}

}  // namespace

std::map<std::string, std::vector<std::string>> LOCAL_SITES() {
    return {{"RU", endpoints().ru_sites}};
}

Result blank_result(const Node& node) {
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

Result failed(const Node& node, const std::string& error, Failure failure) {
    Result r = blank_result(node);
    r.error = error;
    r.failure = failure;
    return r;
}

int detail::evidence_weight(const std::string& error) {
    // A status the health address answered with says more than a connection that broke on
    // the way; among statuses, a refusal (4xx) is the node's own answer, a gateway error
    // (5xx) may be one hop's passing trouble.
    static constexpr std::string_view HEALTH = "health ";
    if (error.rfind(HEALTH, 0) != 0) return error.empty() ? 0 : 1;
    return error.size() > HEALTH.size() && error[HEALTH.size()] == '4' ? 3 : 2;
}

detail::Latency detail::latency(net::Client& client, const std::string& proxy, int attempts,
                                double timeout) {
    const std::string& url = endpoints().health;
    std::vector<double> samples;
    std::string error;
    // The reason of a dead node is the strongest evidence among its attempts; of equal ones,
    // the last.
    auto note = [&error](std::string reason) {
        if (evidence_weight(reason) >= evidence_weight(error)) error = std::move(reason);
    };
    // An answer is a sample of `ms`; anything else is noted.
    auto take = [&](const net::Response& r, double ms) {
        if (!r.ok())
            note(net::failure_name(r.failure));
        else if (r.status != 200 && r.status != 204)
            note("health " + std::to_string(r.status));
        else
            samples.push_back(ms);
    };
    for (int i = 0; i < attempts; ++i) {
        auto start = Clock::now();
        net::Response r = get(client, url, proxy, timeout);
        take(r, seconds_since(start) * 1000.0);
        if (r.failure != net::Failure::timeout || i + 1 >= attempts) continue;
        // No answer within the whole time-out: the other attempts are made at once, each
        // timed on its own, instead of waiting out a time-out each in turn (a node that never
        // answers held its check, and its batch's engine, three time-outs long).
        std::vector<net::Request> rest;
        for (int k = i + 1; k < attempts; ++k) rest.push_back(check_request(url, proxy, timeout));
        for (const net::Response& answer : net::RequestSet(client, std::move(rest)).finish())
            take(answer, answer.elapsed * 1000.0);
        break;
    }
    if (samples.empty()) return Latency{std::nullopt, error};
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
    return Latency{median, ""};
}

namespace {

struct GeoService {
    std::string url;
    const char* ip_field;
    const char* country_field;
};

// The geolocation services in the order they are asked.
std::vector<GeoService> geo_services() {
    const Endpoints& e = endpoints();
    return {{e.geo_primary, "query", "countryCode"}, {e.geo_secondary, "ip", "country"}};
}

net::Request geo_request(const GeoService& s, const std::string& proxy, double timeout) {
    return check_request(s.url, proxy, timeout, true);
}

std::optional<std::pair<std::string, std::string>> geo_found(const GeoService& s,
                                                             const net::Response& r) {
    if (!r.ok() || r.status != 200) return std::nullopt;
    return detail::geo_answer(r.body, s.ip_field, s.country_field);
}

// The services after the first, one after the other, until one answers.
std::pair<std::string, std::string> later_geo(net::Client& client, const std::string& proxy,
                                              double timeout) {
    const auto services = geo_services();
    for (size_t i = 1; i < services.size(); ++i) {
        if (auto found =
                geo_found(services[i], client.perform(geo_request(services[i], proxy, timeout))))
            return *found;
    }
    return {"", ""};
}

}  // namespace

std::pair<std::string, std::string> detail::meta(net::Client& client, const std::string& proxy,
                                                 double timeout) {
    const auto services = geo_services();
    if (auto found =
            geo_found(services[0], client.perform(geo_request(services[0], proxy, timeout))))
        return *found;
    return later_geo(client, proxy, timeout);
}

std::optional<std::pair<std::string, std::string>> detail::geo_answer(const std::string& text,
                                                                      const char* ip_field,
                                                                      const char* country_field) {
    // Whatever the declared content type: the services are not careful about it.
    Json body = json_text::parse_or_discarded(text);
    if (!body.is_object()) return std::nullopt;
    std::string ip = field_text(body, ip_field);
    if (ip.empty()) return std::nullopt;
    return std::pair{ip, text::upper(field_text(body, country_field))};
}

std::optional<bool> detail::local_ok(net::Client& client, const std::string& proxy,
                                     const std::string& country) {
    auto requests = local_requests(proxy, country);
    if (!requests) return std::nullopt;
    auto answers = net::RequestSet(client, std::move(*requests)).finish();
    return std::all_of(answers.begin(), answers.end(), site_open);
}

bool detail::ports_ok(net::Client& client, const std::string& proxy, double timeout) {
    return ports_answer(client.perform(ports_request(proxy, timeout)));
}

std::optional<double> detail::speed(net::Client& client, const std::string& proxy, long long bytes,
                                    double timeout) {
    std::string url = endpoints().speed;
    url += (url.find('?') == std::string::npos ? "?" : "&");
    url += "bytes=" + std::to_string(bytes);
    long long received = 0;
    net::Request r = check_request(url, proxy, timeout);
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
    return detail::meta(client, "http://127.0.0.1:" + std::to_string(port), timeout);
}

FirstPhase first_phase(net::Client& client, const std::string& proxy, const Node& node,
                       const TestOptions& options) {
    FirstPhase phase{blank_result(node)};
    Result& result = phase.result;
    detail::Latency latency =
        detail::latency(client, proxy, options.attempts, options.request_timeout);
    if (!latency.ms) {
        result.error = latency.error;
        result.failure = Failure::unreachable;
        return phase;
    }
    phase.first_median = *latency.ms;
    result.alive = true;
    result.latency_ms = round_to(phase.first_median, 1);

    // The first geolocation service, the port and UDP at once, on this thread: the UDP
    // check's waits drive the requests. The later service and the local sites, which need
    // the country, follow.
    const GeoService primary = geo_services()[0];
    net::RequestSet set(client, {geo_request(primary, proxy, options.meta_timeout),
                                 ports_request(proxy, options.request_timeout)});
    result.udp_ok =
        detail::udp_ok(proxy_port(proxy), options.request_timeout,
                       [&set](sock::Handle h, short want, sock::Clock::time_point deadline) {
                           return set.wait(h, want, deadline);
                       });
    std::vector<net::Response> answers = set.finish();
    result.ports_ok = ports_answer(answers[1]);
    if (auto found = geo_found(primary, answers[0]))
        std::tie(result.exit_ip, result.country) = *found;
    else
        std::tie(result.exit_ip, result.country) = later_geo(client, proxy, options.meta_timeout);

    if (auto sites = local_requests(proxy, result.country)) {
        auto opened = net::RequestSet(client, std::move(*sites)).finish();
        result.local_ok = std::all_of(opened.begin(), opened.end(), site_open);
    }

    if (options.speed) {
        auto mbps = detail::speed(client, proxy, options.speed_bytes, options.speed_timeout);
        if (mbps) result.speed_mbps = round_to(*mbps, 2);
    }
    return phase;
}

void survival(net::Client& client, const std::string& proxy, const TestOptions& options,
              FirstPhase& phase) {
    Result& result = phase.result;
    // A cut is persistent: one lost connection of a healthy node is not one, so the probe is
    // tried again before the verdict, and the first answer ends it.
    std::optional<double> answered;
    for (int i = 0; i < SURVIVAL_ATTEMPTS && !answered; ++i) {
        if (i > 0 && options.stop.stop_requested()) break;
        answered = detail::latency(client, proxy, 1, options.request_timeout).ms;
    }
    if (!answered) {
        result.alive = false;
        result.error = hold_error(options.hold_s);
        result.failure = Failure::dropped;
        return;
    }
    result.stable = true;
    result.latency_ms = round_to(std::min(phase.first_median, *answered), 1);
}

Result detail::check(net::Client& client, const std::string& proxy, const Node& node,
                     const TestOptions& options, CheckSlots& slots) {
    FirstPhase phase;
    {
        SlotHold slot(slots);
        phase = first_phase(client, proxy, node, options);
    }
    // A negative hold is as meaningless as none.
    if (!phase.result.alive || !(options.hold_s > 0)) return phase.result;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.hold_s));
    {
        SlotHold slot(slots);
        survival(client, proxy, options, phase);
    }
    return phase.result;
}

}  // namespace larkway::probing
