#include "connection/watchdog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/state.h"
#include "core/text.h"
#include "engine/install.h"
#include "net/endpoints.h"
#include "net/net.h"
#include "probing/pipeline.h"
#include "sources/parsers_text.h"

namespace larkway::connection {
namespace {

const logs::Logger& log() {
    return logs::get("watchdog");
}

// Bodies the probes read come through a free node, which may send anything: a health or
// trace answer is a few hundred bytes.
constexpr std::size_t PROBE_MAX_BODY = 64u << 10;

// How long a second hop may take to stand once the engine runs, one probe's bound within
// that, and the pause between probes, seconds.
constexpr double HOP_READY_S = 15.0;
constexpr double HOP_PROBE_S = 3.0;
constexpr double HOP_PROBE_PAUSE_S = 0.3;

std::string proxy_of(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string country_text(const std::string& code) {
    return code.empty() ? "авто" : code;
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

// Whether two readings of the status describe the same connection (the same engine started at
// the same moment, or the same orphaned proxy).
bool same_connection(const Status& a, const Status& b) {
    // A session on one side only means the connection changed. With no session on either side the
    // orphaned proxy decides, so two readings that have neither count as the same.
    if (a.session.has_value() != b.session.has_value()) return false;
    if (a.session) return a.session->same_as(*b.session);
    return a.orphaned_proxy == b.orphaned_proxy;
}

// Takes its own copy to sort, so the same set of endpoints reads the same in the log whatever its
// order.
std::string joined(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "-" : out;
}

}  // namespace

std::string country_unavailable_message(const std::string& code) {
    return probing::country_name(code) + ": рабочих узлов нет — подключаю лучшие из других стран";
}

PoolChoice pick_pool(std::size_t size, const std::vector<std::string>& prefer,
                     const std::vector<std::string>& exclude, const std::string& country,
                     const std::vector<std::string>& skip,
                     const std::optional<std::vector<Result>>& results, bool need_udp) {
    const std::set<std::string> skipped(skip.begin(), skip.end());
    auto pool_for = [&](const std::string& code) {
        std::vector<Result> pool;
        for (Result& r : probing::best(4 * size, prefer, exclude, results, code)) {
            if (pool.size() >= size) break;
            if (skipped.contains(r.endpoint)) continue;
            if (need_udp && r.udp_ok == false) continue;
            pool.push_back(std::move(r));
        }
        return pool;
    };
    if (country == probing::AUTO) return {pool_for(probing::AUTO), false};
    std::vector<Result> own = pool_for(country);
    if (!own.empty()) return {std::move(own), false};
    return {pool_for(probing::AUTO), true};
}

bool proxy_alive(int port, double timeout, const std::stop_token& stop) {
    net::Request request;
    request.url = endpoints().health;
    request.proxy = proxy_of(port);
    request.timeout = timeout;
    // A redirect is not followed and so counts as dead: a 302 is neither 200 nor 204. This keeps a
    // login or block page that a node redirects to from passing as a working connection.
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
    // The views below point into `body`, which therefore has to outlive the loop; that is why a
    // found address is returned as a new string.
    std::string_view rest = body;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("ip=")) return std::string(line.substr(3));
    }
    // An answer without an "ip=" line, such as an error page, is treated like a failed request.
    return "";
}

bool via_second_hop(int port, const std::vector<Result>& pool, const std::stop_token& stop) {
    std::string exit = exit_ip(port, 10.0, stop);
    // An unknown exit is no proof of the second tunnel, so it counts as a failure.
    if (exit.empty()) return false;
    for (const Result& r : pool)
        if (exit == r.exit_ip || exit == host_of(r.endpoint)) return false;
    return true;
}

bool traffic_stable(int port, const StableProbe& probe, const std::stop_token& stop) {
    // With the default probe this is one request, a 4 second pause and a second request, so a
    // connection that carries only its first request is turned down. The slowest success takes
    // about 12 + 4 + 12 = 28 seconds; the first failure ends it at once.
    for (int i = 0; i < probe.checks; ++i) {
        if (i > 0 && stopped_within(stop, std::chrono::duration<double>(probe.gap))) return false;
        if (!proxy_alive(port, probe.timeout, stop)) return false;
    }
    // A stop that arrives during the last probe still gives false, so false does not by itself
    // mean dead nodes: callers check the stop token before they blame the pool.
    return !stop.stop_requested();
}

namespace {

// The engine looks a hop's peer up by name only once its own port is open, and until the
// tunnel stands every request through it fails («WireGuard is not ready yet»): the first
// probes would blame the pool for the hop's start. Waits, within `timeout_s`, for the first
// request that gets through.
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

}  // namespace

namespace {

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

}  // namespace

std::string second_hop_down_message(const std::string& server, double seconds) {
    return "второй туннель не поднялся: WireGuard-сервер " + server + " не ответил за " +
           seconds_text(seconds) +
           " с ни через один пул — проверь этот сервер или отключи "
           "второй туннель";
}

Session connect_verified(const VerifiedConnectOptions& o, const Connector& connector) {
    auto send = [&](WatchEvent kind, const std::string& message) {
        if (o.on_event) o.on_event(kind, message);
    };
    log().info("подключение: режим=" + std::string(mode_text(o.mode)) +
               " порт=" + std::to_string(o.port) + " пул=" + std::to_string(o.pool_size) +
               " системный_прокси=" + text::yes_no(o.system_proxy) +
               " страна=" + country_text(o.country));

    // The candidates: the country's best, then everyone's, once each.
    std::vector<Result> candidates;
    std::set<std::string> keys;
    for (const std::string& code : {o.country, std::string(probing::AUTO)})
        for (Result& r : probing::best(4 * o.pool_size, o.prefer, o.exclude, std::nullopt, code))
            if (keys.insert(r.key).second) candidates.push_back(std::move(r));
    const std::filesystem::path exe = engine::engine_path();
    auto stopped = [&] {
        if (o.stop.stop_requested()) throw Cancelled("подключение прервано: программа закрывается");
    };
    if (probing::recheck_unmarked(exe, candidates) > 0)
        send(WatchEvent::checking, "Проверил узлы из кеша на порты и доступ к сайтам");

    const bool hop = o.second_hop.has_value();
    const std::string hop_server = hop ? (o.second_hop->peer_host.find(':') != std::string::npos
                                              ? "[" + o.second_hop->peer_host + "]"
                                              : o.second_hop->peer_host) +
                                             ":" + std::to_string(o.second_hop->peer_port)
                                       : "";
    // Pools that started and carried nothing because the hop never stood, against all that
    // started: when they are the same, the hop's server is named, not the nodes.
    int started = 0, hop_down = 0;
    // Recoveries and other connects wait while this one tries its pools.
    ConnectionLock lock;
    std::vector<std::string> tried;
    std::string country = o.country;
    for (int attempt = 1; attempt <= o.attempts; ++attempt) {
        stopped();
        const std::string n = std::to_string(attempt);
        PoolChoice choice =
            pick_pool(o.pool_size, o.prefer, o.exclude, country, tried, std::nullopt, hop);
        if (choice.left_country) {
            log().warning("в стране " + country + " живых узлов не осталось — беру любые");
            send(WatchEvent::country_fallback, country_unavailable_message(country));
            country = probing::AUTO;
        }
        if (choice.pool.empty()) {
            log().warning("попытка " + n + ": свободных узлов в кеше не осталось");
            break;
        }
        for (const Result& r : choice.pool) tried.push_back(r.endpoint);
        log().info("попытка " + n + ": пробую " + pool_text(choice.pool));
        ConnectOptions start{o.port, o.mode, o.system_proxy,
                             hop ? o.second_hop->endpoint("auto") : Json(), o.stop};
        const bool another = attempt < o.attempts;
        Session record;
        try {
            record = connector.start(nodes_of(choice.pool), start);
        } catch (const EngineBroken&) {
            throw;  // no pool starts on an engine that cannot run, nor on a taken port
        } catch (const PortTaken&) {
            throw;
        } catch (const EngineStartError& e) {
            // This pool's document was refused or its engine died: the next pool may start.
            log().warning("попытка " + n + ": " + e.what());
            if (another) send(WatchEvent::retry, "Движок не принял эти узлы — пробую другие...");
            continue;
        }
        ++started;
        if (hop && !hop_ready(o.port, HOP_READY_S, o.stop)) {
            stopped();
            ++hop_down;
            log().warning("попытка " + n + ": второй туннель (WireGuard " + hop_server +
                          ") не поднялся за " + seconds_text(HOP_READY_S) + " с");
            if (another)
                send(WatchEvent::retry,
                     "Второй туннель не поднялся через эти узлы — пробую другие...");
            continue;
        }
        const bool stable = traffic_stable(o.port, o.probe, o.stop);
        stopped();
        if (stable) {
            if (hop && !via_second_hop(o.port, choice.pool, o.stop)) {
                log().warning("попытка " + n + ": второй туннель не поднялся");
                if (another)
                    send(WatchEvent::retry,
                         "Второй туннель не поднялся через эти узлы — пробую другие...");
                continue;
            }
            log().info("подключено, трафик устойчив через пул из " +
                       std::to_string(choice.pool.size()) + " узлов" +
                       (hop ? " и второй туннель" : ""));
            return record;
        }
        log().warning("попытка " + n + ": трафик не идёт ни через один узел пула");
        if (another) send(WatchEvent::retry, "Узлы не пропускают трафик — пробую другие...");
    }
    const bool hop_to_blame = started > 0 && hop_down == started;
    auto failure = [&](bool blocked) {
        if (!hop_to_blame) return NoWorkingPool(blocked);
        const std::string message = second_hop_down_message(hop_server, HOP_READY_S);
        log().error(message);
        return NoWorkingPool(blocked, message);
    };
    if (o.block_on_failure) {
        // The connection was protected: it stays so, the port refusing instead of traffic
        // leaving with the real address.
        connector.start_blocking({o.port, o.mode, o.system_proxy, Json()});
        log().error("подключиться не удалось, проверено узлов: " + std::to_string(tried.size()) +
                    ". Интернет перекрыт");
        throw failure(true);
    }
    connector.stop();
    log().error("подключиться не удалось, проверено узлов: " + std::to_string(tried.size()) +
                ". Прокси снят");
    throw failure(false);
}

// ---- the health watch ----

HealthWatch::HealthWatch(Options options, Connector connector)
    : options_(std::move(options)),
      connector_(std::move(connector)),
      kill_switch_(options_.kill_switch) {}

// The loop thread uses the members, so it has to end before they are destroyed.
HealthWatch::~HealthWatch() {
    stop();
}

bool HealthWatch::running() const {
    return loop_.running();
}

void HealthWatch::start() {
    // A second start while the loop runs changes nothing. After a finished run, the old thread is
    // joined first, and the stop source is replaced because a requested stop cannot be taken back.
    // Clearing the wake event drops the one request_stop left set, which would otherwise trigger a
    // check at once.
    if (running()) return;
    loop_.join();
    stop_ = std::stop_source();
    wake_.clear();
    loop_.start("health-watch", [this] { loop(); });
}

void HealthWatch::request_stop() {
    // The flag is set before the wake-up: in the other order the loop could wake, see no stop and
    // go on to another check.
    stop_.request_stop();
    wake_.set();
}

void HealthWatch::stop() {
    // The join waits for a check in progress; the probes and the pauses hold the stop token, so
    // they can end early.
    request_stop();
    loop_.join();
}

void HealthWatch::check_soon() {
    wake_.set();
}

void HealthWatch::set_country(const std::string& code) {
    std::lock_guard lock(settings_mutex_);
    // Takes effect at the next recovery, which reads the country once; the live connection is left
    // alone.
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
    // Returns a copy, so the lock is not held while a recovery works with the value.
    std::lock_guard lock(settings_mutex_);
    return options_.country;
}

std::optional<second_hop::Profile> HealthWatch::second_hop() const {
    std::lock_guard lock(settings_mutex_);
    return second_hop_;
}

std::vector<std::string> HealthWatch::failed_endpoints() const {
    std::lock_guard lock(failed_mutex_);
    std::vector<std::string> out;
    for (const auto& [endpoint, when] : failed_) out.push_back(endpoint);
    return out;
}

void HealthWatch::send(WatchEvent kind, const std::string& message) const {
    send_event(options_.on_event, kind, message, log());
}

void HealthWatch::loop() {
    // The loop waits before it checks, so a fresh connection gets a full interval before its first
    // probe unless check_soon wakes it.
    double wait = options_.interval_s;
    for (;;) {
        wake_.wait_for(std::chrono::duration<double>(wait));
        // Cleared before the check, not after: a check_soon that arrives while the check runs
        // stays set and leads to another check right away.
        wake_.clear();
        if (stop_.stop_requested()) return;
        // Stays true when check_once throws, so an error is followed by the normal interval, not
        // by the short retry.
        bool healthy = true;
        try {
            healthy = check_once();
        } catch (const std::exception& e) {
            log().exception("проверка здоровья упала");
            send(WatchEvent::error, error_text(e));
        }
        // A connection that just failed a check is looked at again soon; the rule of two
        // failed checks in a row stands, only the wait between them is shorter.
        wait = !healthy && consecutive_failures_ > 0 ? options_.retry_after_s : options_.interval_s;
    }
}

bool HealthWatch::check_once() {
    // Sorts the connection into four cases: not running but leaving a session or proxy behind,
    // absent, blocking, and live. The first and third go straight to recover; only a live one is
    // probed and has its failures counted.
    Status status = connector_.status();
    // Counts belong to one connection: a failure seen on the one that was replaced never
    // brings the new one down.
    const std::pair<int, double> seen =
        status.session ? std::pair{status.session->pid, status.session->started_at}
                       : std::pair{0, 0.0};
    // The start time is compared as well because a system can give a later process the same pid.
    // The pair (0, 0.0) stands for no session.
    if (seen != session_seen_) {
        session_seen_ = seen;
        consecutive_failures_ = 0;
        history_.clear();
    }
    if (!status.running) {
        consecutive_failures_ = 0;
        // Something is recorded or still set although nothing runs, so programs may be pointing at
        // a dead port. That needs no second failure to confirm it.
        if (status.session || status.orphaned_proxy.value_or(0) > 0) {
            recover(status);
            return false;
        }
        // With no connection there is nothing to repair, and the outage is over: the next block
        // will be announced again.
        block_announced_ = false;
        return true;
    }
    const Session& session = *status.session;
    if (session.blocking) {
        // The block refuses every probe by design; what matters is whether the cache offers
        // a node not tried yet. Without one the block simply stays.
        recover(status);
        return false;
    }
    const int port = session.port;
    const std::stop_token stop = stop_.get_token();
    auto passed = [&] {
        // A pass resets the run of failures but stays in the history beside the earlier failures,
        // which is how flickering can be seen.
        consecutive_failures_ = 0;
        passed_since_retest_ = true;
        history_.push_back(true);
        if (history_.size() > WINDOW) history_.pop_front();
        block_announced_ = false;
        return true;
    };
    if (proxy_alive(port, options_.probe_timeout_s, stop)) return passed();
    // A check fails only when two probes do, 3 seconds apart by default, so a short drop is not
    // counted. A stop during the pause or the second probe returns before the counters change.
    if (stopped_within(stop, std::chrono::duration<double>(options_.second_probe_after_s)))
        return false;
    if (proxy_alive(port, options_.probe_timeout_s, stop)) return passed();
    if (stop.stop_requested()) return false;

    ++consecutive_failures_;
    history_.push_back(false);
    if (history_.size() > WINDOW) history_.pop_front();
    const auto bad = static_cast<std::size_t>(std::count(history_.begin(), history_.end(), false));
    log().warning("трафик не проходит через 127.0.0.1:" + std::to_string(port) +
                  " (подряд: " + std::to_string(consecutive_failures_) + ", плохих " +
                  std::to_string(bad) + " из " + std::to_string(history_.size()) + ")");
    // Catches a connection that never fails twice in a row: bad, good, bad, good, bad has a run of
    // only 1 but 3 bad out of 5, so it is acted on. A history shorter than 5 checks never counts
    // as flickering.
    const bool flickering = history_.size() == WINDOW && bad >= BAD_IN_WINDOW;
    if (consecutive_failures_ < options_.failures_before_action && !flickering) return false;
    if (flickering) log().warning("соединение мерцает — меняю узлы, не дожидаясь полного отказа");
    // The verdict is used up here: if the connection survives the recovery, it takes new failures
    // to trigger another.
    consecutive_failures_ = 0;
    history_.clear();
    // The pool failed its checks: its nodes are not tried again until a scan re-tests them.
    mark_failed(session.endpoints());
    recover(status);
    return false;
}

void HealthWatch::mark_failed(const std::vector<std::string>& endpoints) {
    const double now = unix_time();
    std::lock_guard lock(failed_mutex_);
    // A repeated failure overwrites the time, so only a re-test later than the latest failure
    // clears the endpoint.
    for (const auto& endpoint : endpoints) failed_[endpoint] = now;
}

std::vector<std::string> HealthWatch::skipped(const std::vector<Result>& cache,
                                              const std::vector<std::string>& current) {
    std::map<std::string, double> checked;
    // An endpoint can appear in several results; the newest check counts. A first sight starts
    // from 0.0, the map's default.
    for (const Result& r : cache) checked[r.endpoint] = std::max(checked[r.endpoint], r.checked_at);
    // The current endpoints are skipped whatever their check time. Duplicates with the failed ones
    // do no harm, since pick_pool turns the list into a set.
    std::vector<std::string> skip = current;
    std::lock_guard lock(failed_mutex_);
    for (auto it = failed_.begin(); it != failed_.end();) {
        auto seen = checked.find(it->first);
        // For a failure at 100, a check at 90 is older news and the endpoint stays skipped; a
        // check at 120 makes it a candidate again. An endpoint that has left the cache stays in
        // the map.
        if (seen != checked.end() && seen->second > it->second) {
            it = failed_.erase(it);  // a scan re-tested it: the cache says what it is now
        } else {
            skip.push_back(it->first);
            ++it;
        }
    }
    return skip;
}

void HealthWatch::exhausted() {
    const double now = unix_time();
    if (!options_.on_exhausted) return;
    // In a lasting outage, a request at 1000 makes one at 1020 return here, while one at 1060 goes
    // through. If traffic has passed since the last request, the next is made at once.
    if (!passed_since_retest_ && now - retest_asked_at_ < RETEST_EVERY_S) return;
    // Noted before the callback runs, so one that throws still counts as asked and is not called
    // again on the next check.
    retest_asked_at_ = now;
    passed_since_retest_ = false;
    log().info("непроверенных узлов в кеше не осталось — прошу быстрой перепроверки");
    // An exception must not leave this method: recover calls it just before it blocks or removes
    // the connection, and would skip that step.
    try {
        options_.on_exhausted();
    } catch (...) {
        log().exception("обработчик события упал");
    }
}

void HealthWatch::recover(const Status& status) {
    // One recovery at a time with every other change of the connection; and when the user
    // changed it meanwhile (disconnected, connected elsewhere), that change stands.
    ConnectionLock lock;
    if (stop_.stop_requested()) return;  // quitting: the shut-down ends the connection
    if (!same_connection(status, connector_.status())) {
        log().info("восстановление не нужно: подключение изменилось, пока шла проверка");
        return;
    }
    const std::optional<Session>& session = status.session;
    const int port = session ? session->port : status.orphaned_proxy.value_or(DEFAULT_PORT);
    const Mode mode = session ? session->mode : Mode::proxy;
    // An orphaned system proxy counts as one that was set; a browser-only session stays so.
    const bool system_proxy = mode == Mode::proxy && (!session || session->system_proxy);
    const bool was_blocking = session && session->blocking;

    const std::vector<std::string> current =
        session ? session->endpoints() : std::vector<std::string>{};
    const std::string code = country();
    const std::optional<second_hop::Profile> hop = second_hop();
    const std::vector<Result> cache = state::load_results().results;
    PoolChoice choice = pick_pool(options_.top, options_.prefer, options_.exclude, code,
                                  skipped(cache, current), cache, hop.has_value());
    if (was_blocking && status.running && choice.pool.empty() && kill_switch_) {
        // Still nothing new to try: the block holds, and the cache is asked to be re-tested.
        exhausted();
        return;
    }
    log().info("восстановление: было " + joined(current) + ", кандидатов " +
               std::to_string(choice.pool.size()) + ", страна " + country_text(code) +
               (choice.left_country ? " (ушли из неё)" : ""));

    const std::stop_token stop = stop_.get_token();
    if (!choice.pool.empty()) {
        try {
            connector_.start(nodes_of(choice.pool), {port, mode, system_proxy,
                                                     hop ? hop->endpoint("auto") : Json(), stop});
            const bool stable = traffic_stable(port, options_.stable, stop);
            // Quitting: the shut-down ends whatever runs now.
            if (stop.stop_requested()) return;
            if (stable) {
                log().info("восстановлено через " + choice.pool.front().endpoint);
                block_announced_ = false;
                passed_since_retest_ = true;  // traffic went through: the outage is over
                if (was_blocking)
                    send(WatchEvent::recovered,
                         "Живые узлы нашлись — блокировка снята, VPN снова работает");
                else if (choice.left_country)
                    send(WatchEvent::country_fallback, country_unavailable_message(code));
                else
                    send(WatchEvent::recovered,
                         "Узлы отвалились — переключился на " + choice.pool.front().endpoint);
                return;
            }
            log().warning("новые узлы тоже не пропускают трафик");
            std::vector<std::string> tried;
            for (const Result& r : choice.pool) tried.push_back(r.endpoint);
            mark_failed(tried);
        } catch (const Cancelled&) {
            return;
        } catch (const std::exception& e) {
            log().warning("переподключение не удалось: " + error_text(e));
        }
    } else {
        exhausted();
    }
    if (stop.stop_requested()) return;
    if (kill_switch_) {
        block(port, mode, system_proxy);
        return;
    }
    try {
        connector_.stop();
    } catch (const PermissionError&) {
        log().error("снять VPN нельзя: не хватает прав администратора");
        send(WatchEvent::error, "VPN не отвечает, а снять его без прав администратора нельзя");
        return;
    }
    log().warning("живых узлов не осталось — VPN отключён, интернет идёт напрямую");
    send(WatchEvent::fallback,
         "VPN не отвечает — отключил его, интернет работает напрямую. Нажми «Пересканировать»");
}

void HealthWatch::block(int port, Mode mode, bool system_proxy) {
    try {
        connector_.start_blocking({port, mode, system_proxy, Json()});
    } catch (const std::exception& e) {
        log().error("не удалось включить блокировку: " + error_text(e));
        send(WatchEvent::error, "VPN не отвечает, а перекрыть интернет не вышло: " + error_text(e));
        return;
    }
    log().warning("живых узлов не осталось — интернет перекрыт до их появления");
    // Once per outage: a block restored after a failed recovery is no news.
    if (!block_announced_) {
        send(WatchEvent::blocked, BLOCKED_MESSAGE);
        block_announced_ = true;
    }
}

}  // namespace larkway::connection
