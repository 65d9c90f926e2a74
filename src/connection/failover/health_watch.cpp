#include "connection/failover/health_watch.h"

#include <algorithm>
#include <chrono>

#include "core/clock.h"
#include "core/concurrency.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/state.h"

namespace larkway::connection {
namespace {

const logs::Logger& log() {
    return logs::get("watchdog");
}

std::string country_text(const std::string& code) {
    return code.empty() ? "авто" : code;
}

// Whether two readings of the status describe the same connection (the same engine started at
// the same moment, or the same orphaned proxy).
bool same_connection(const Status& a, const Status& b) {
    if (a.session.has_value() != b.session.has_value()) return false;
    if (a.session) return a.session->same_as(*b.session);
    return a.orphaned_proxy == b.orphaned_proxy;
}

std::string joined(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "-" : out;
}

std::shared_ptr<PoolPreferences> preferences_of(const HealthWatch::Options& o) {
    if (o.preferences) return o.preferences;
    return std::make_shared<PoolPreferences>(PoolPreferences::Values{o.country, std::nullopt});
}

}  // namespace

HealthWatch::HealthWatch(Options options, Connector connector)
    : options_(std::move(options)),
      connector_(std::move(connector)),
      preferences_(preferences_of(options_)),
      kill_switch_(options_.kill_switch),
      machine_({options_.failures_before_action, WINDOW, BAD_IN_WINDOW, RETEST_EVERY_S}),
      engine_log_(options_.engine_log.value_or(paths::engine_log_file())),
      burst_(options_.burst) {}

HealthWatch::~HealthWatch() {
    stop();
}

bool HealthWatch::running() const {
    return loop_.running();
}

void HealthWatch::start() {
    loop_.start("health-watch", [this] { loop(); });
}

void HealthWatch::request_stop() {
    loop_.request_stop();
}

void HealthWatch::stop() {
    loop_.stop();
}

void HealthWatch::check_soon() {
    loop_.wake();
}

void HealthWatch::set_country(const std::string& code) {
    preferences_->set_country(code);
}

void HealthWatch::set_kill_switch(bool on) {
    kill_switch_ = on;
}

void HealthWatch::set_second_hop(std::optional<second_hop::Profile> profile) {
    preferences_->set_second_hop(std::move(profile));
}

std::vector<std::string> HealthWatch::failed_endpoints() const {
    std::lock_guard lock(failed_mutex_);
    std::vector<std::string> out;
    for (const auto& [endpoint, when] : failed_) out.push_back(endpoint);
    return out;
}

void HealthWatch::send(FailoverEvent event) const {
    send_event(options_.on_event, event, log());
}

void HealthWatch::wait(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return;
        const auto slice = std::min<Clock::duration>(
            left, std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(options_.log_read_every_s)));
        if (loop_.wait_for(slice)) return;
        // Only a pool in use has traffic of the user's to fail (a block refuses it all).
        const HealthState now = machine_.state();
        if (now != HealthState::healthy && now != HealthState::suspect) continue;
        if (burst_.add(engine_log_.new_failures(), Clock::now())) {
            log().info("движок сообщает о сбоях соединений через пул — проверяю сейчас");
            return;
        }
    }
}

void HealthWatch::loop() {
    double wait_s = options_.interval_s;
    for (;;) {
        wait(wait_s);
        if (loop_.stop_requested()) return;
        try {
            check_once();
        } catch (const std::exception& e) {
            log().exception("проверка здоровья упала");
            send(FailoverEvent::of(WatchEvent::error, EventReason::check_failed)
                     .with_error(error_text(e)));
        }
        // The failures the check's own probes made are no sign of the user's traffic.
        engine_log_.skip_to_end();
        burst_.clear();
        // A connection that just failed a check is looked at again soon; the rule of two
        // failed checks in a row stands, only the wait between them is shorter.
        wait_s =
            machine_.state() == HealthState::suspect ? options_.retry_after_s : options_.interval_s;
    }
}

bool HealthWatch::check_once() {
    Status status = connector_.status();
    // Counts belong to one connection: a failure seen on the one that was replaced never
    // brings the new one down.
    const std::pair<int, double> seen =
        status.session ? std::pair{status.session->pid, status.session->started_at}
                       : std::pair{0, 0.0};
    if (seen != session_seen_) {
        session_seen_ = seen;
        machine_.new_connection();
    }
    if (!status.running) {
        const bool left = status.session || status.orphaned_proxy.value_or(0) > 0;
        if (machine_.observe(left ? Observation::engine_gone : Observation::no_connection) ==
            HealthAction::none)
            return true;
        recovery_ended(recover(status));
        return false;
    }
    const Session& session = *status.session;
    if (session.blocking) {
        // What matters is whether the cache offers a node not tried yet; without one the
        // block simply stays.
        machine_.observe(Observation::blocking);
        recovery_ended(recover(status));
        return false;
    }
    const int port = session.port;
    const std::stop_token stop = loop_.token();
    bool passed = proxy_alive(port, options_.probe_timeout_s, stop);
    if (!passed) {
        if (stopped_within(stop, std::chrono::duration<double>(options_.second_probe_after_s)))
            return false;
        passed = proxy_alive(port, options_.probe_timeout_s, stop);
        if (!passed && stop.stop_requested()) return false;
    }
    const HealthAction action =
        machine_.observe(passed ? Observation::passed : Observation::failed);
    if (passed) return true;
    const HealthMachine::Counts counts = machine_.last_failure();
    log().warning("трафик не проходит через 127.0.0.1:" + std::to_string(port) +
                  " (подряд: " + std::to_string(counts.in_a_row) + ", плохих " +
                  std::to_string(counts.bad) + " из " + std::to_string(counts.checks) + ")");
    if (action == HealthAction::none) return false;
    if (machine_.flickering())
        log().warning("соединение мерцает — меняю узлы, не дожидаясь полного отказа");
    // The pool failed its checks: its nodes are not tried again until a scan re-tests them.
    mark_failed(session.endpoints());
    recovery_ended(recover(status));
    return false;
}

void HealthWatch::recovery_ended(RecoveryOutcome outcome) {
    // Once per outage: a block restored after a failed recovery is no news.
    if (machine_.recovery_ended(outcome)) send(FailoverEvent::of(WatchEvent::blocked));
}

void HealthWatch::mark_failed(const std::vector<std::string>& endpoints) {
    const double now = unix_time();
    std::lock_guard lock(failed_mutex_);
    for (const auto& endpoint : endpoints) failed_[endpoint] = now;
}

std::vector<std::string> HealthWatch::skipped(const std::vector<Result>& cache,
                                              const std::vector<std::string>& current) {
    std::map<std::string, double> checked;
    for (const Result& r : cache) checked[r.endpoint] = std::max(checked[r.endpoint], r.checked_at);
    std::vector<std::string> skip = current;
    std::lock_guard lock(failed_mutex_);
    for (auto it = failed_.begin(); it != failed_.end();) {
        auto seen = checked.find(it->first);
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
    if (!options_.on_exhausted) return;
    if (!machine_.retest_due(unix_time())) return;
    log().info("непроверенных узлов в кеше не осталось — прошу быстрой перепроверки");
    try {
        options_.on_exhausted();
    } catch (...) {
        log().exception("обработчик события упал");
    }
}

RecoveryOutcome HealthWatch::recover(const Status& status) {
    // One recovery at a time with every other change of the connection; and when the user
    // changed it meanwhile (disconnected, connected elsewhere), that change stands.
    ConnectionLock lock;
    if (loop_.stop_requested()) return RecoveryOutcome::not_needed;  // quitting
    if (!same_connection(status, connector_.status())) {
        log().info("восстановление не нужно: подключение изменилось, пока шла проверка");
        return RecoveryOutcome::not_needed;
    }
    const std::optional<Session>& session = status.session;
    const int port = session ? session->port : status.orphaned_proxy.value_or(DEFAULT_PORT);
    const Mode mode = session ? session->mode : Mode::proxy;
    // An orphaned system proxy counts as one that was set; a browser-only session stays so.
    const bool system_proxy = mode == Mode::proxy && (!session || session->system_proxy);
    const bool was_blocking = session && session->blocking;

    const std::vector<std::string> current =
        session ? session->endpoints() : std::vector<std::string>{};
    const PoolPreferences::Values chosen = preferences_->get();
    const std::vector<Result> cache = state::load_results().results;
    PoolChoice choice = pick_pool(options_.top, options_.prefer, options_.exclude, chosen.country,
                                  skipped(cache, current), cache, chosen.second_hop.has_value());
    if (was_blocking && status.running && choice.pool.empty() && kill_switch_) {
        // Still nothing new to try: the block holds, and the cache is asked to be re-tested.
        exhausted();
        return RecoveryOutcome::not_needed;
    }
    log().info("восстановление: было " + joined(current) + ", кандидатов " +
               std::to_string(choice.pool.size()) + ", страна " + country_text(chosen.country) +
               (choice.left_country ? " (ушли из неё)" : ""));

    const std::stop_token stop = loop_.token();
    if (!choice.pool.empty()) {
        try {
            switch_pool(connector_, choice.pool, {port, mode, system_proxy}, chosen.second_hop,
                        stop);
            const bool stable = traffic_stable(port, options_.stable, stop);
            // Quitting: the shut-down ends whatever runs now.
            if (stop.stop_requested()) return RecoveryOutcome::not_needed;
            if (stable) {
                log().info("восстановлено через " + choice.pool.front().endpoint);
                if (was_blocking)
                    send(FailoverEvent::of(WatchEvent::recovered, EventReason::block_ended)
                             .with_endpoint(choice.pool.front().endpoint));
                else if (choice.left_country)
                    send(FailoverEvent::of(WatchEvent::country_fallback)
                             .with_country(chosen.country));
                else
                    send(FailoverEvent::of(WatchEvent::recovered)
                             .with_endpoint(choice.pool.front().endpoint));
                return RecoveryOutcome::recovered;
            }
            log().warning("новые узлы тоже не пропускают трафик");
            std::vector<std::string> tried;
            for (const Result& r : choice.pool) tried.push_back(r.endpoint);
            mark_failed(tried);
        } catch (const Cancelled&) {
            return RecoveryOutcome::not_needed;
        } catch (const std::exception& e) {
            log().warning("переподключение не удалось: " + error_text(e));
        }
    } else {
        exhausted();
    }
    if (stop.stop_requested()) return RecoveryOutcome::not_needed;
    if (kill_switch_) return block(port, mode, system_proxy);
    try {
        connector_.stop();
    } catch (const PermissionError&) {
        log().error("снять VPN нельзя: не хватает прав администратора");
        send(FailoverEvent::of(WatchEvent::error, EventReason::no_rights));
        return RecoveryOutcome::failed;
    }
    log().warning("живых узлов не осталось — VPN отключён, интернет идёт напрямую");
    send(FailoverEvent::of(WatchEvent::fallback));
    return RecoveryOutcome::removed;
}

RecoveryOutcome HealthWatch::block(int port, Mode mode, bool system_proxy) {
    try {
        connector_.start_blocking({port, mode, system_proxy, Json()});
    } catch (const std::exception& e) {
        log().error("не удалось включить блокировку: " + error_text(e));
        send(FailoverEvent::of(WatchEvent::error, EventReason::block_failed)
                 .with_error(error_text(e)));
        return RecoveryOutcome::failed;
    }
    log().warning("живых узлов не осталось — интернет перекрыт до их появления");
    return RecoveryOutcome::blocked;
}

}  // namespace larkway::connection
