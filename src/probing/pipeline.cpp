#include "probing/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/errors.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "probing/profile.h"
#include "probing/ranker.h"
#include "sources/discovery.h"
#include "sources/source_stats.h"

namespace larkway::probing {

namespace fs = std::filesystem;
namespace stats = sources::source_stats;

namespace {

const logs::Logger& log() {
    return logs::get("pipeline");
}

// Fills the "%s" placeholders of a log line in order.
std::string fill(std::string_view pattern, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' &&
            next < values.size()) {
            out += values[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string whole(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

template <typename T>
std::string joined(const std::vector<T>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        if constexpr (std::is_same_v<T, std::string>)
            out += item;
        else
            out += std::to_string(item);
    }
    return out;
}

const std::string RAW_HOST = "https://raw.githubusercontent.com";

// A built-in list's URL on the configured raw-file host.
std::string on_raw_host(const std::string& url) {
    std::string host = endpoints().raw_files;
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.empty() || host == RAW_HOST) return url;
    if (url.rfind(RAW_HOST + "/", 0) != 0) return url;
    return host + url.substr(RAW_HOST.size());
}

std::vector<std::string> on_raw_host(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    out.reserve(urls.size());
    for (const auto& url : urls) out.push_back(on_raw_host(url));
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void send(const StageCb& stage, const std::string& text) {
    if (stage) stage(text);
}

// How often each value of `field` occurs among the results that are (or are not) alive, most
// frequent first, ties in order of first occurrence.
std::vector<std::pair<std::string, std::size_t>> tally(const std::vector<Result>& results,
                                                       bool alive, std::string Result::*field) {
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const auto& r : results) {
        if (r.alive != alive) continue;
        const std::string& value = r.*field;
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == value; });
        if (it == counts.end())
            counts.emplace_back(value, 1);
        else
            ++it->second;
    }
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return counts;
}

// "{error} x{count}" of the most frequent error texts of the dead results, ties in order of
// first occurrence.
std::string top_errors(const std::vector<Result>& results, std::size_t limit) {
    auto counts = tally(results, /*alive=*/false, &Result::error);
    std::string out;
    for (std::size_t i = 0; i < counts.size() && i < limit; ++i) {
        if (!out.empty()) out += ", ";
        out += counts[i].first + " x" + std::to_string(counts[i].second);
    }
    return out;
}

// "trojan 3, vless 1": alive results per protocol, most first, ties in order of first
// occurrence; "нет" when none is alive.
std::string alive_by_protocol(const std::vector<Result>& results) {
    auto counts = tally(results, /*alive=*/true, &Result::protocol);
    if (counts.empty()) return "нет";
    std::string out;
    for (const auto& [protocol, n] : counts) {
        if (!out.empty()) out += ", ";
        out += protocol + " " + std::to_string(n);
    }
    return out;
}

void log_outcome(const std::vector<Result>& results) {
    std::size_t alive =
        std::count_if(results.begin(), results.end(), [](const Result& r) { return r.alive; });
    log().info(fill("живых %s из %s", {std::to_string(alive), std::to_string(results.size())}));

    std::size_t dpi = std::count_if(results.begin(), results.end(),
                                    [](const Result& r) { return r.failure == Failure::dropped; });
    if (dpi > 0)
        log().warning(
            fill("оборвались после выдержки: %s (соединение душит DPI)", {std::to_string(dpi)}));

    if (!results.empty() && alive * 10 < results.size()) {
        double percent = 100.0 * static_cast<double>(alive) / static_cast<double>(results.size());
        log().warning(fill("живых мало (%s%). Причины отказов: %s",
                           {whole(percent), top_errors(results, 6)}));
        log().info(fill("выжившие по протоколам: %s", {alive_by_protocol(results)}));
    }
}

}  // namespace

std::mutex& scan_lock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::string> default_sources() {
    return on_raw_host(sources::DEFAULT_SOURCES);
}
std::vector<std::string> retired_sources() {
    return on_raw_host(sources::RETIRED_SOURCES);
}

// 1-based place of `url` among `urls` (0 when absent).
std::size_t place_of(const std::vector<std::string>& urls, const std::string& url) {
    auto it = std::find(urls.begin(), urls.end(), url);
    return it == urls.end() ? 0 : static_cast<std::size_t>(it - urls.begin()) + 1;
}

std::vector<std::string> source_urls(bool discover, const StageCb& stage) {
    std::vector<std::string> own = sources::load_sources(paths::sources_file(), default_sources());
    if (!discover) return own;

    send(stage, "ищу новые источники...");
    std::vector<std::string> found;
    try {
        found = sources::discovered_sources();
    } catch (const std::exception&) {
        log().exception("поиск источников не удался");
        found.clear();
    }

    Json loaded = stats::load();
    std::vector<std::string> kept;
    for (const auto& url : found) {
        if (contains(own, url) || contains(kept, url)) continue;
        if (stats::is_dead(stats::entry(loaded, url))) continue;
        kept.push_back(url);
    }
    log().info(fill("источники: своих %s, найдено %s, из них списано %s",
                    {std::to_string(own.size()), std::to_string(found.size()),
                     std::to_string(found.size() - kept.size())}));
    own.insert(own.end(), kept.begin(), kept.end());
    return own;
}

Collected collect_nodes(int limit, const std::vector<std::string>& protocols,
                        const std::vector<int>& ports, bool discover,
                        const std::set<std::string>& skip_keys, const StageCb& stage,
                        const std::stop_token& stop) {
    std::vector<std::string> urls = source_urls(discover, stage);
    send(stage, "качаю " + std::to_string(urls.size()) + " списков узлов...");
    sources::FetchResult fetched = sources::fetch_all(urls, 20.0, sources::FETCH_DEADLINE_S, stop);

    std::vector<Node> nodes;
    nodes.reserve(fetched.nodes.size());
    for (auto& node : fetched.nodes)
        if (!skip_keys.count(node.key())) nodes.push_back(std::move(node));

    for (const auto& entry : fetched.report) {
        if (!entry.error.empty())
            log().warning(fill("источник недоступен: %s — %s",
                               {source_label(entry.url, place_of(urls, entry.url)), entry.error}));
        else
            log().info(fill(
                "источник: %s узлов из %s",
                {std::to_string(entry.count), source_label(entry.url, place_of(urls, entry.url))}));
    }
    log().info(fill("уникальных узлов: %s", {std::to_string(nodes.size())}));

    std::erase_if(nodes, [](const Node& n) { return n.protection() == PROTECTION_NONE; });

    if (!protocols.empty()) {
        std::erase_if(nodes, [&](const Node& n) { return !contains(protocols, n.protocol); });
        log().info(fill("фильтр по протоколам %s: осталось %s",
                        {joined(protocols), std::to_string(nodes.size())}));
    }
    if (!ports.empty()) {
        std::erase_if(nodes, [&](const Node& n) {
            return std::find(ports.begin(), ports.end(), n.port) == ports.end();
        });
        log().info(fill("фильтр по портам %s: осталось %s",
                        {joined(ports), std::to_string(nodes.size())}));
    }

    const std::size_t available = nodes.size();
    if (limit != 0) {
        stats::Scorer priority;
        profile::Profile learned = profile::load();
        if (profile::has_data(learned)) {
            priority = profile::scorer(learned);
            log().info("выборка смещена в сторону того, что выживало на этой сети");
        }
        Json loaded = stats::load();
        auto weight = [&loaded](const std::string& source) {
            return stats::alive_rate(stats::entry(loaded, source));
        };
        nodes = stats::balanced_sample(std::move(nodes), limit, priority, stats::DEFAULT_EXPLORE,
                                       weight);
        if (std::string note = sample_note(nodes.size(), available); !note.empty()) {
            log().info(note);
            send(stage, note);
        }
    }
    return Collected{std::move(nodes), std::move(fetched.report), available};
}

std::vector<Node> cached_alive_nodes() {
    std::vector<Node> nodes;
    std::size_t damaged = 0;
    for (const auto& result : state::load_results().results) {
        if (!result.alive) continue;
        // A cached entry without a usable node cannot be tested again; the next full scan
        // replaces it.
        if (!result.node.is_object() || result.node.empty()) {
            ++damaged;
            continue;
        }
        Node node = result.as_node();
        if (node.server.empty() || node.port <= 0) {
            ++damaged;
            continue;
        }
        nodes.push_back(std::move(node));
    }
    if (damaged > 0)
        log().warning(fill("в кеше повреждённых записей живых узлов: %s, пропущены",
                           {std::to_string(damaged)}));
    return nodes;
}

std::vector<Result> run_tests(const fs::path& exe, const std::vector<Node>& nodes,
                              const TestOptions& options, const ProgressCb& progress) {
    return test_all(exe, nodes, options, progress);
}

void store_summary(const ScanOutcome& outcome, bool quick);

ScanOutcome scan(const fs::path& exe, const TestOptions& options, const ScanParams& params) {
    auto stopped = [&] {
        if (options.stop.stop_requested())
            throw Cancelled("сканирование прервано: программа закрывается");
    };
    std::vector<Node> cached = cached_alive_nodes();
    std::set<std::string> cached_keys;
    for (const auto& node : cached) cached_keys.insert(node.key());

    std::vector<Node> to_test;
    SourceReport report;
    std::size_t sampled = 0, available = 0;
    if (params.quick) {
        if (cached.empty()) throw LookupError(NO_CACHED_NODES);
        to_test = std::move(cached);
    } else {
        Collected fresh = collect_nodes(params.limit, params.protocols, params.ports,
                                        params.discover, cached_keys, params.stage, options.stop);
        stopped();
        report = std::move(fresh.report);
        sampled = fresh.nodes.size();
        available = fresh.available;
        if (fresh.nodes.empty() && cached.empty()) {
            bool filtered = !params.protocols.empty() || !params.ports.empty();
            throw LookupError(filtered ? FILTERS_LEFT_NOTHING : NO_NODES_RECEIVED);
        }
        const std::size_t sampled_count = fresh.nodes.size();
        send(params.stage, "отсеиваю недоступные из " + std::to_string(sampled_count) + "...");
        auto started = std::chrono::steady_clock::now();
        std::vector<Node> reachable = filter_reachable(std::move(fresh.nodes));
        stopped();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        log().info(fill(
            "TCP-отсев: доступно %s из %s за %s с",
            {std::to_string(reachable.size()), std::to_string(sampled_count), whole(seconds)}));
        to_test = std::move(cached);
        to_test.insert(to_test.end(), std::make_move_iterator(reachable.begin()),
                       std::make_move_iterator(reachable.end()));
    }

    log().info(fill("проверяю %s узлов (быстрый режим: %s)",
                    {std::to_string(to_test.size()), text::yes_no(params.quick)}));
    if (params.ready) params.ready(to_test.size());

    std::vector<Result> results = run_tests(exe, to_test, options, params.progress);
    stopped();

    {
        std::lock_guard lock(scan_lock());
        state::save_results(results);
        if (!params.quick) {
            std::vector<Result> sampled;
            for (const auto& r : results)
                if (!cached_keys.count(r.key)) sampled.push_back(r);
            profile::update(sampled);
            Json loaded = stats::load();
            stats::update(loaded, sampled);
            stats::save(loaded);
        }
    }

    log_outcome(results);
    ScanOutcome outcome{std::move(results), std::move(report), sampled, available};
    store_summary(outcome, params.quick);
    return outcome;
}

std::string sample_note(std::size_t sampled, std::size_t available) {
    if (sampled >= available) return {};
    return "в проверку взято " + std::to_string(sampled) + " из " + std::to_string(available) +
           " новых узлов; остальные — в следующий раз";
}

std::string source_label(std::string_view url, std::size_t place) {
    std::string label = text::url_origin(url);
    if (place > 0) label += " (№" + std::to_string(place) + ")";
    return label;
}

Json scan_summary(const ScanOutcome& outcome) {
    std::size_t working = 0, alive = 0;
    long long nodes = 0;
    for (const auto& entry : outcome.report) {
        if (entry.count > 0 && entry.error.empty()) {
            ++working;
            nodes += entry.count;
        }
    }
    for (const auto& r : outcome.results) alive += r.alive ? 1 : 0;
    Json summary = Json::object();
    summary["sources"] = outcome.report.size();
    summary["working_sources"] = working;
    summary["nodes"] = nodes;
    summary["tested"] = outcome.results.size();
    summary["alive"] = alive;
    return summary;
}

// Every scan that replaced the results cache leaves its summary as the "last_scan" setting, so
// that what the window says («живых N из M») is the cache it shows. A quick scan fetched no
// list: the lists' counts of the last full scan stay, its results' counts are its own.
// Settings may have changed while the scan ran: the summary goes into the file's state of now.
void store_summary(const ScanOutcome& outcome, bool quick) {
    const Json summary = scan_summary(outcome);
    state::update_settings([&](Json& settings) {
        Json& last = settings["last_scan"];
        if (!quick) {
            last = summary;
            return;
        }
        if (!last.is_object() || last.empty()) return;  // no full scan to go with
        last["tested"] = summary["tested"];
        last["alive"] = summary["alive"];
    });
}

ForegroundOutcome foreground_scan(const fs::path& exe, const TestOptions& options,
                                  ScanParams params) {
    ForegroundOutcome out;
    std::tie(out.added, out.removed) =
        sources::sync_defaults(paths::sources_file(), default_sources(), retired_sources());
    params.quick = false;
    out.scan = scan(exe, options, params);
    out.summary = scan_summary(out.scan);
    out.alive = out.summary["alive"].get<std::size_t>();
    return out;
}

std::size_t recheck_unmarked(const fs::path& exe, const std::vector<Result>& candidates,
                             TestOptions base) {
    std::vector<Node> nodes;
    std::unordered_set<std::string> keys;
    for (const auto& c : candidates) {
        if (c.ports_ok.has_value() && c.udp_ok.has_value()) continue;
        try {
            Node node = c.as_node();
            if (keys.insert(c.key).second) nodes.push_back(std::move(node));
        } catch (const std::exception&) {
            // Without its node a candidate cannot be re-tested; it keeps its old marks.
        }
    }
    if (nodes.empty()) return 0;

    log().info(fill("допроверяю кандидатов без отметок: %s", {std::to_string(nodes.size())}));
    base.hold_s = 0;
    std::vector<Result> fresh = run_tests(exe, nodes, base);

    std::lock_guard lock(scan_lock());
    std::vector<Result> cache = state::load_results().results;
    for (auto& cached : cache) {
        auto it = std::find_if(fresh.begin(), fresh.end(),
                               [&](const Result& r) { return r.key == cached.key; });
        if (it == fresh.end()) continue;
        cached.alive = it->alive;
        cached.error = it->error;
        cached.ports_ok = it->ports_ok;
        cached.local_ok = it->local_ok;
        cached.udp_ok = it->udp_ok;
    }
    state::save_results(cache);
    return nodes.size();
}

std::vector<Result> best(std::size_t count, const std::vector<std::string>& preferred,
                         const std::vector<std::string>& excluded,
                         const std::optional<std::vector<Result>>& results,
                         const std::string& country) {
    std::vector<Result> pool = results ? *results : state::load_results().results;
    std::vector<Result> ranked = rank(pool, preferred, excluded, country);
    if (ranked.size() > count) ranked.resize(count);
    return ranked;
}

}  // namespace larkway::probing
