#include "connection/watchdog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/logs.h"
#include "engine/install.h"
#include "sources/endpoints.h"
#include "sources/net.h"
#include "sources/parsers_text.h"
#include "testing/pipeline.h"

namespace larkway::connection {
namespace {

const logs::Logger& log() {
    return logs::get("watchdog");
}

// Bodies the probes read come through a free node, which may send anything: a health or
// trace answer is a few hundred bytes.
constexpr std::size_t PROBE_MAX_BODY = 64u << 10;

std::string proxy_of(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string country_text(const std::string& code) {
    return code.empty() ? "авто" : code;
}

std::string yes_no(bool value) {
    return value ? "True" : "False";
}

std::vector<Node> nodes_of(const std::vector<Result>& pool) {
    std::vector<Node> nodes;
    for (const Result& r : pool) nodes.push_back(r.as_node());
    return nodes;
}

// "endpoint(country,latencyмс), …" for the log.
std::string pool_text(const std::vector<Result>& pool) {
    std::string out;
    for (const Result& r : pool) {
        if (!out.empty()) out += ", ";
        out += r.endpoint + "(" + (r.country.empty() ? "?" : r.country) + "," +
               std::to_string(std::lround(r.latency_ms.value_or(0.0))) + "мс)";
    }
    return out;
}

// The host part of an endpoint: the text before its last colon.
std::string host_of(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

int int_field(const Json& record, const char* key, int fallback = 0) {
    auto it = record.find(key);
    return it != record.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

bool flag(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// The endpoints of a session's nodes.
std::vector<std::string> session_endpoints(const Json& status) {
    std::vector<std::string> out;
    auto nodes = status.find("nodes");
    if (nodes == status.end() || !nodes->is_array()) return out;
    for (const auto& node : *nodes)
        if (node.is_object() && node.contains("endpoint") && node["endpoint"].is_string())
            out.push_back(node["endpoint"].get<std::string>());
    return out;
}

// Whether two status records describe the same connection (the same engine started at the
// same moment, or the same orphaned proxy).
bool same_connection(const Json& a, const Json& b) {
    if (a.contains("pid") != b.contains("pid")) return false;
    if (a.contains("pid"))
        return a.value("pid", Json()) == b.value("pid", Json()) &&
               a.value("started_at", Json()) == b.value("started_at", Json());
    return a.value("orphaned_proxy", Json()) == b.value("orphaned_proxy", Json());
}

}  // namespace

std::string country_unavailable_message(const std::string& code) {
    return testing::country_name(code) + ": рабочих узлов нет — подключаю лучшие из других стран";
}

PoolChoice pick_pool(std::size_t size, const std::vector<std::string>& prefer,
                     const std::vector<std::string>& exclude, const std::string& country,
                     const std::vector<std::string>& skip,
                     const std::optional<std::vector<Result>>& results, bool need_udp) {
    const std::set<std::string> skipped(skip.begin(), skip.end());
    auto pool_for = [&](const std::string& code) {
        std::vector<Result> pool;
        for (Result& r : testing::best(4 * size, prefer, exclude, results, code)) {
            if (pool.size() >= size) break;
            if (skipped.contains(r.endpoint)) continue;
            if (need_udp && r.udp_ok == false) continue;
            pool.push_back(std::move(r));
        }
        return pool;
    };
    if (country == testing::AUTO) return {pool_for(testing::AUTO), false};
    std::vector<Result> own = pool_for(country);
    if (!own.empty()) return {std::move(own), false};
    return {pool_for(testing::AUTO), true};
}

bool proxy_alive(int port, double timeout) {
    net::Request request;
    request.url = endpoints().health;
    request.proxy = proxy_of(port);
    request.timeout = timeout;
    request.follow_redirects = false;
    request.reuse = false;
    request.max_body = PROBE_MAX_BODY;
    net::Response response = net::perform(request);
    return response.ok() && (response.status == 200 || response.status == 204);
}

std::string exit_ip(int port, double timeout) {
    // Verified against the application's own roots, like every other request: the system's
    // store cannot be relied on (a fresh Windows fills it lazily).
    net::Request request;
    request.url = endpoints().trace;
    request.proxy = proxy_of(port);
    request.timeout = timeout;
    request.reuse = false;
    request.max_body = PROBE_MAX_BODY;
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

bool via_second_hop(int port, const std::vector<Result>& pool) {
    std::string exit = exit_ip(port);
    if (exit.empty()) return false;
    for (const Result& r : pool)
        if (exit == r.exit_ip || exit == host_of(r.endpoint)) return false;
    return true;
}

bool traffic_stable(int port, const StableProbe& probe) {
    for (int i = 0; i < probe.checks; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::duration<double>(probe.gap));
        if (!proxy_alive(port, probe.timeout)) return false;
    }
    return true;
}

Json connect_verified(const VerifiedConnectOptions& o, const Connector& connector) {
    auto send = [&](const std::string& kind, const std::string& message) {
        if (o.on_event) o.on_event(kind, message);
    };
    log().info("подключение: режим=" + o.mode + " порт=" + std::to_string(o.port) +
               " пул=" + std::to_string(o.pool_size) + " системный_прокси=" +
               yes_no(o.system_proxy) + " страна=" + country_text(o.country));

    // The candidates: the country's best, then everyone's, once each.
    std::vector<Result> candidates;
    std::set<std::string> keys;
    for (const std::string& code : {o.country, std::string(testing::AUTO)})
        for (Result& r : testing::best(4 * o.pool_size, o.prefer, o.exclude, std::nullopt, code))
            if (keys.insert(r.key).second) candidates.push_back(std::move(r));
    const std::filesystem::path exe = engine::engine_path();
    if (testing::recheck_unmarked(exe, candidates) > 0)
        send("checking", "Проверил узлы из кеша на порты и доступ к сайтам");

    const bool hop = o.second_hop.has_value();
    // Recoveries and other connects wait while this one tries its pools.
    ConnectionLock lock;
    std::vector<std::string> tried;
    std::string country = o.country;
    for (int attempt = 1; attempt <= o.attempts; ++attempt) {
        const std::string n = std::to_string(attempt);
        PoolChoice choice =
            pick_pool(o.pool_size, o.prefer, o.exclude, country, tried, std::nullopt, hop);
        if (choice.left_country) {
            log().warning("в стране " + country + " живых узлов не осталось — беру любые");
            send("country_fallback", country_unavailable_message(country));
            country = testing::AUTO;
        }
        if (choice.pool.empty()) {
            log().warning("попытка " + n + ": свободных узлов в кеше не осталось");
            break;
        }
        for (const Result& r : choice.pool) tried.push_back(r.endpoint);
        log().info("попытка " + n + ": пробую " + pool_text(choice.pool));
        ConnectOptions start{o.port, o.mode, o.system_proxy,
                             hop ? o.second_hop->endpoint("auto") : Json()};
        Json record = connector.start(nodes_of(choice.pool), start);
        const bool another = attempt < o.attempts;
        if (traffic_stable(o.port, o.probe)) {
            if (hop && !via_second_hop(o.port, choice.pool)) {
                log().warning("попытка " + n + ": второй туннель не поднялся");
                if (another) send("retry", "Второй туннель не поднялся через эти узлы — пробую другие...");
                continue;
            }
            log().info("подключено, трафик устойчив через пул из " +
                       std::to_string(choice.pool.size()) + " узлов" +
                       (hop ? " и второй туннель" : ""));
            return record;
        }
        log().warning("попытка " + n + ": трафик не идёт ни через один узел пула");
        if (another) send("retry", "Узлы не пропускают трафик — пробую другие...");
    }
    connector.stop();
    log().error("подключиться не удалось, проверено узлов: " + std::to_string(tried.size()) +
                ". Прокси снят");
    throw ConnectionError(NO_NODE_CARRIES_TRAFFIC);
}

// ---- the health watch ----

HealthWatch::HealthWatch(Options options, Connector connector)
    : options_(std::move(options)),
      connector_(std::move(connector)),
      kill_switch_(options_.kill_switch) {}

HealthWatch::~HealthWatch() {
    stop();
}

bool HealthWatch::running() const {
    return loop_.running();
}

void HealthWatch::start() {
    if (running()) return;
    loop_.join();
    stop_.clear();
    loop_.start("health-watch", [this] { loop(); });
}

void HealthWatch::stop() {
    stop_.set();
    loop_.join();
}

void HealthWatch::set_country(const std::string& code) {
    std::lock_guard lock(settings_mutex_);
    options_.country = code;
}

void HealthWatch::set_kill_switch(bool on) {
    kill_switch_ = on;
}

void HealthWatch::set_second_hop(std::optional<second_hop::Profile> profile) {
    std::lock_guard lock(settings_mutex_);
    second_hop_ = std::move(profile);
}

std::string HealthWatch::country() const {
    std::lock_guard lock(settings_mutex_);
    return options_.country;
}

std::optional<second_hop::Profile> HealthWatch::second_hop() const {
    std::lock_guard lock(settings_mutex_);
    return second_hop_;
}

void HealthWatch::send(const std::string& kind, const std::string& message) const {
    send_event(options_.on_event, kind, message, log());
}

void HealthWatch::loop() {
    while (!stop_.wait_for(std::chrono::duration<double>(options_.interval_s))) {
        try {
            check_once();
        } catch (const std::exception& e) {
            log().exception("проверка здоровья упала");
            send("error", error_text(e));
        }
    }
}

bool HealthWatch::check_once() {
    Json status = connector_.status();
    if (!flag(status, "running")) {
        consecutive_failures_ = 0;
        if (status.contains("pid") || int_field(status, "orphaned_proxy") > 0) {
            recover(status);
            return false;
        }
        block_announced_ = false;
        return true;
    }
    const int port = int_field(status, "port", DEFAULT_PORT);
    auto passed = [&] {
        consecutive_failures_ = 0;
        history_.push_back(true);
        if (history_.size() > WINDOW) history_.pop_front();
        if (!flag(status, "blocking")) block_announced_ = false;
        return true;
    };
    if (proxy_alive(port, options_.probe_timeout_s)) return passed();
    if (stop_.wait_for(std::chrono::duration<double>(options_.second_probe_after_s))) return false;
    if (proxy_alive(port, options_.probe_timeout_s)) return passed();

    ++consecutive_failures_;
    history_.push_back(false);
    if (history_.size() > WINDOW) history_.pop_front();
    const auto bad = static_cast<std::size_t>(std::count(history_.begin(), history_.end(), false));
    log().warning("трафик не проходит через 127.0.0.1:" + std::to_string(port) + " (подряд: " +
                  std::to_string(consecutive_failures_) + ", плохих " + std::to_string(bad) +
                  " из " + std::to_string(history_.size()) + ")");
    const bool flickering = history_.size() == WINDOW && bad >= BAD_IN_WINDOW;
    if (consecutive_failures_ < options_.failures_before_action && !flickering) return false;
    if (flickering) log().warning("соединение мерцает — меняю узлы, не дожидаясь полного отказа");
    consecutive_failures_ = 0;
    history_.clear();
    recover(status);
    return false;
}

void HealthWatch::recover(const Json& status) {
    // One recovery at a time with every other change of the connection; and when the user
    // changed it meanwhile (disconnected, connected elsewhere), that change stands.
    ConnectionLock lock;
    if (!same_connection(status, connector_.status())) {
        log().info("восстановление не нужно: подключение изменилось, пока шла проверка");
        return;
    }
    const bool has_session = status.contains("pid");
    const int port = has_session ? int_field(status, "port", DEFAULT_PORT)
                                 : int_field(status, "orphaned_proxy", DEFAULT_PORT);
    const std::string mode =
        has_session && status.value("mode", Json()).is_string() ? status["mode"].get<std::string>()
                                                                : "proxy";
    auto system_proxy_field = status.find("system_proxy");
    const bool system_proxy =
        mode == "proxy" && (system_proxy_field == status.end() || flag(status, "system_proxy"));
    const bool was_blocking = flag(status, "blocking");

    std::vector<std::string> current = session_endpoints(status);
    const std::string code = country();
    const std::optional<second_hop::Profile> hop = second_hop();
    PoolChoice choice = pick_pool(options_.top, options_.prefer, options_.exclude, code, current,
                                  std::nullopt, hop.has_value());
    std::vector<std::string> sorted = current;
    std::sort(sorted.begin(), sorted.end());
    std::string was;
    for (const auto& e : sorted) was += (was.empty() ? "" : ", ") + e;
    log().info("восстановление: было " + (was.empty() ? std::string("-") : was) + ", кандидатов " +
               std::to_string(choice.pool.size()) + ", страна " + country_text(code) +
               (choice.left_country ? " (ушли из неё)" : ""));

    bool replaced = false;  // whether an attempt replaced (or ended) the engine of the session
    if (!choice.pool.empty()) {
        try {
            replaced = true;
            connector_.start(nodes_of(choice.pool),
                             {port, mode, system_proxy, hop ? hop->endpoint("auto") : Json()});
            if (traffic_stable(port, options_.stable)) {
                log().info("восстановлено через " + choice.pool.front().endpoint);
                block_announced_ = false;
                if (was_blocking)
                    send("recovered", "Живые узлы нашлись — блокировка снята, VPN снова работает");
                else if (choice.left_country)
                    send("country_fallback", country_unavailable_message(code));
                else
                    send("recovered", "Узлы отвалились — переключился на " + choice.pool.front().endpoint);
                return;
            }
            log().warning("новые узлы тоже не пропускают трафик");
        } catch (const std::exception& e) {
            log().warning("переподключение не удалось: " + error_text(e));
        }
    }
    if (kill_switch_) {
        // A block still in place (no attempt touched it) needs nothing; one the attempt
        // replaced is put back at once, so no traffic leaves directly meanwhile.
        if (was_blocking && flag(status, "running") && !replaced) return;
        block(status, port, mode, system_proxy);
        return;
    }
    try {
        connector_.stop();
    } catch (const PermissionError&) {
        log().error("снять VPN нельзя: не хватает прав администратора");
        send("error", "VPN не отвечает, а снять его без прав администратора нельзя");
        return;
    }
    log().warning("живых узлов не осталось — VPN отключён, интернет идёт напрямую");
    send("fallback", "VPN не отвечает — отключил его, интернет работает напрямую. Нажми «Пересканировать»");
}

void HealthWatch::block(const Json&, int port, const std::string& mode, bool system_proxy) {
    try {
        connector_.start_blocking({port, mode, system_proxy, Json()});
    } catch (const std::exception& e) {
        log().error("не удалось включить блокировку: " + error_text(e));
        send("error", "VPN не отвечает, а перекрыть интернет не вышло: " + error_text(e));
        return;
    }
    log().warning("живых узлов не осталось — интернет перекрыт до их появления");
    // Once per outage: a block restored after a failed recovery is no news.
    if (!block_announced_) {
        send("blocked",
             "VPN не отвечает — интернет перекрыт, чтобы не выдать настоящий IP. Ищу живые узлы; "
             "можно нажать «Обновить узлы» или отключить VPN");
        block_announced_ = true;
    }
}

}  // namespace larkway::connection
