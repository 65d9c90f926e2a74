#include "connection/failover/auto_rescan.h"

#include <cctype>
#include <cmath>
#include <set>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interval.h"
#include "core/logs.h"
#include "core/text.h"
#include "engine/install.h"
#include "probing/pipeline.h"

namespace larkway::connection {
namespace {

const logs::Logger& log() {
    return logs::get("scheduler");
}

}  // namespace

int parse_interval(const std::string& text) {
    return static_cast<int>(Interval::parse(text).duration.count());
}

int interval_or_default(const std::string& text) {
    return static_cast<int>(Interval::parse_or_default(text).duration.count());
}

namespace {

std::shared_ptr<PoolPreferences> preferences_of(const AutoRescan::Options& o) {
    if (o.preferences) return o.preferences;
    return std::make_shared<PoolPreferences>(PoolPreferences::Values{o.country, std::nullopt});
}

}  // namespace

AutoRescan::AutoRescan(Options options, Connector connector)
    : options_(std::move(options)),
      connector_(std::move(connector)),
      preferences_(preferences_of(options_)),
      discover_(options_.discover) {}

AutoRescan::~AutoRescan() {
    stop();
}

bool AutoRescan::running() const {
    return loop_.running();
}

void AutoRescan::start() {
    loop_.start("auto-rescan", [this] { loop(); });
}

void AutoRescan::request_stop() {
    loop_.request_stop();
}

void AutoRescan::stop() {
    loop_.stop();
}

void AutoRescan::trigger_now() {
    loop_.wake();
}

void AutoRescan::set_country(const std::string& code) {
    preferences_->set_country(code);
}

void AutoRescan::set_discover(bool on) {
    discover_ = on;
}

void AutoRescan::set_second_hop(std::optional<second_hop::Profile> profile) {
    preferences_->set_second_hop(std::move(profile));
}

void AutoRescan::send(FailoverEvent event) const {
    send_event(options_.on_event, event, log());
}

void AutoRescan::loop() {
    while (!loop_.stop_requested()) {
        loop_.wait_for(std::chrono::seconds(options_.interval_s));
        if (loop_.stop_requested()) return;
        try {
            run_once();
        } catch (const Cancelled&) {
            return;
        } catch (const std::exception& e) {
            log().exception("цикл автопересканирования упал");
            send(FailoverEvent::of(WatchEvent::error, EventReason::check_failed)
                     .with_error(error_text(e)));
        }
    }
}

std::vector<Result> AutoRescan::run_once(std::optional<bool> asked) {
    const int run = ++run_count_;
    const bool quick = asked.value_or(options_.full_every != 0 && run % options_.full_every != 0);
    send(FailoverEvent::of(WatchEvent::scanning).with_quick(quick));
    const PoolPreferences::Values chosen = preferences_->get();
    const bool discover = discover_;
    const std::filesystem::path exe = engine::engine_path();
    probing::ScanParams params;
    params.limit = probing::SCAN_LIMIT;
    params.quick = quick;
    params.discover = discover;
    probing::TestOptions test_options = options_.test_options;
    test_options.stop = loop_.token();
    probing::ScanOutcome outcome;
    try {
        outcome = probing::scan(exe, test_options, params);
    } catch (const LookupError&) {
        // Nothing to re-test (or nothing received): a full scan, made once more at most.
        params.quick = false;
        outcome = probing::scan(exe, test_options, params);
    }
    last_run_ = unix_time();

    PoolChoice choice = pick_pool(options_.top, options_.prefer, options_.exclude, chosen.country,
                                  {}, outcome.results, chosen.second_hop.has_value());
    std::size_t alive = 0;
    for (const Result& r : outcome.results) alive += r.alive ? 1 : 0;
    send(FailoverEvent::of(WatchEvent::done).with_counts(alive, outcome.results.size()));
    if (!choice.pool.empty())
        reconnect_if_needed(choice.pool, outcome.results, choice.left_country);
    return choice.pool;
}

void AutoRescan::reconnect_if_needed(const std::vector<Result>& pool,
                                     const std::vector<Result>& results, bool left_country) {
    ConnectionLock lock;
    const Status status = connector_.status();
    if (!status.running) return;
    const std::vector<std::string> current = status.session->endpoints();
    if (current.empty()) return;  // a blocking session: the health watch's business
    std::set<std::string> alive;
    for (const Result& r : results)
        if (r.alive) alive.insert(r.endpoint);
    std::size_t survivors = 0;
    for (const auto& e : current) survivors += alive.contains(e) ? 1 : 0;
    // At least half the pool still works: the engine's pool keeps to its best live member,
    // and a new order of nearly equal scores is no reason to break live connections.
    if (survivors * 2 >= current.size()) return;

    const PoolPreferences::Values chosen = preferences_->get();
    const Session& session = *status.session;
    switch_pool(connector_, pool, {session.port, session.mode, session.system_proxy},
                chosen.second_hop);
    log().info("пул вымер (живы " + std::to_string(survivors) + " из " +
               std::to_string(current.size()) + ") — переключился на " + pool.front().endpoint);
    if (left_country)
        send(FailoverEvent::of(WatchEvent::reconnected).with_country(chosen.country));
    else
        send(FailoverEvent::of(WatchEvent::reconnected).with_endpoint(pool.front().endpoint));
}

}  // namespace larkway::connection
