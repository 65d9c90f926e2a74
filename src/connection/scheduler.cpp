#include "connection/scheduler.h"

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

AutoRescan::AutoRescan(Options options, Connector connector)
    : options_(std::move(options)), connector_(std::move(connector)) {}

AutoRescan::~AutoRescan() {
    stop();
}

bool AutoRescan::running() const {
    return loop_.running();
}

void AutoRescan::start() {
    if (running()) return;
    loop_.join();
    stop_.clear();
    wake_.clear();
    run_stop_ = std::stop_source();
    loop_.start("auto-rescan", [this] { loop(); });
}

void AutoRescan::request_stop() {
    stop_.set();
    wake_.set();
    run_stop_.request_stop();
}

void AutoRescan::stop() {
    request_stop();
    loop_.join();
}

void AutoRescan::trigger_now() {
    wake_.set();
}

void AutoRescan::set_country(const std::string& code) {
    std::lock_guard lock(settings_mutex_);
    options_.country = code;
}

void AutoRescan::set_discover(bool on) {
    std::lock_guard lock(settings_mutex_);
    options_.discover = on;
}

void AutoRescan::set_second_hop(std::optional<second_hop::Profile> profile) {
    std::lock_guard lock(settings_mutex_);
    second_hop_ = std::move(profile);
}

void AutoRescan::send(WatchEvent kind, const std::string& message) const {
    send_event(options_.on_event, kind, message, log());
}

void AutoRescan::loop() {
    while (!stop_.is_set()) {
        wake_.wait_for(std::chrono::seconds(options_.interval_s));
        wake_.clear();
        if (stop_.is_set()) return;
        try {
            run_once();
        } catch (const Cancelled&) {
            return;
        } catch (const std::exception& e) {
            log().exception("цикл автопересканирования упал");
            send(WatchEvent::error, error_text(e));
        }
    }
}

std::vector<Result> AutoRescan::run_once(std::optional<bool> asked) {
    const int run = ++run_count_;
    const bool quick = asked.value_or(options_.full_every != 0 && run % options_.full_every != 0);
    send(WatchEvent::scanning, quick ? "быстрая перепроверка" : "полное сканирование");
    std::string country;
    bool discover = false;
    std::optional<second_hop::Profile> hop;
    {
        std::lock_guard lock(settings_mutex_);
        country = options_.country;
        discover = options_.discover;
        hop = second_hop_;
    }
    const std::filesystem::path exe = engine::engine_path();
    probing::ScanParams params;
    params.limit = probing::SCAN_LIMIT;
    params.quick = quick;
    params.discover = discover;
    probing::TestOptions test_options = options_.test_options;
    test_options.stop = run_stop_.get_token();
    probing::ScanOutcome outcome;
    try {
        outcome = probing::scan(exe, test_options, params);
    } catch (const LookupError&) {
        // Nothing to re-test (or nothing received): a full scan, made once more at most.
        params.quick = false;
        outcome = probing::scan(exe, test_options, params);
    }
    last_run_ = unix_time();

    PoolChoice choice = pick_pool(options_.top, options_.prefer, options_.exclude, country, {},
                                  outcome.results, hop.has_value());
    std::size_t alive = 0;
    for (const Result& r : outcome.results) alive += r.alive ? 1 : 0;
    send(WatchEvent::done,
         "живых " + std::to_string(alive) + " из " + std::to_string(outcome.results.size()));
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

    std::optional<second_hop::Profile> hop;
    std::string country;
    {
        std::lock_guard settings(settings_mutex_);
        hop = second_hop_;
        country = options_.country;
    }
    std::vector<Node> nodes;
    for (const Result& r : pool) nodes.push_back(r.as_node());
    const Session& session = *status.session;
    connector_.start(nodes, {session.port, session.mode, session.system_proxy,
                             hop ? hop->endpoint("auto") : Json()});
    log().info("пул вымер (живы " + std::to_string(survivors) + " из " +
               std::to_string(current.size()) + ") — переключился на " + pool.front().endpoint);
    if (left_country)
        send(WatchEvent::reconnected, country_unavailable_message(country));
    else
        send(WatchEvent::reconnected, "переключился на " + pool.front().endpoint);
}

}  // namespace larkway::connection
