/*
 * Keeps a record of how many tested nodes of each source were alive, with older scans fading, and
 * draws a limited sample from the nodes of many sources. The record is a Json object that the
 * caller holds and passes through load, update and save; alive_rate and is_dead judge one entry of
 * it, as entry returns it. balanced_sample does not read the record: survival can reach it only
 * through the weights that the source_weight callback gives.
 */
#include "sources/source_stats.h"
#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "core/files.h"
#include "core/paths.h"

namespace larkway::sources::source_stats {
namespace {

// A field as a number; a missing or damaged one reads as 0.
double number(const Json& entry, const char* field) {
    if (!entry.is_object()) return 0.0;
    auto it = entry.find(field);
    if (it == entry.end() || !it->is_number()) return 0.0;
    double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
}

// A fraction is cut toward zero, so 3.7 reads as 3. Floats of 9e18 and beyond read as 0, since
// converting one outside the 64-bit range is undefined.
std::int64_t integer(const Json& entry, const char* field) {
    if (!entry.is_object()) return 0;
    auto it = entry.find(field);
    if (it == entry.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        double v = it->get<double>();
        if (std::isfinite(v) && std::fabs(v) < 9e18) return static_cast<std::int64_t>(v);
    }
    return 0;
}

Rng& thread_rng() {
    thread_local Rng rng = [] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device()};
        return Rng(seq);
    }();
    return rng;
}

// Uniform in [0, 1) from the top 53 bits; unlike some library distributions it never
// returns 1.0.
double unit(Rng& rng) {
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

}  // namespace

Json load() {
    auto text = files::read(paths::source_stats_file());
    if (!text) return Json::object();
    Json value = json_text::parse_or_discarded(files::strip_bom(*text));
    if (value.is_discarded() || !value.is_object()) return Json::object();
    return value;
}

void save(const Json& stats) {
    paths::ensure_dirs();
    files::write_atomic(paths::source_stats_file(), json_text::indented(stats, 1));
}

// The result refers into `stats` or to one shared null, so it must not outlive `stats`. The
// readers below take that null as zero counts.
const Json& entry(const Json& stats, const std::string& source) {
    static const Json absent;
    if (!stats.is_object()) return absent;
    auto it = stats.find(source);
    return it == stats.end() ? absent : *it;
}

// The priors hold small counts back: 1 alive of 1 gives 2/6, about 0.33, and 0 of 10 gives 1/15,
// not zero.
double alive_rate(const Json& entry) {
    return (number(entry, "alive") + PRIOR_ALIVE) / (number(entry, "tested") + PRIOR_TESTED);
}

// Both limits must be met: three empty scans of 2 nodes each reach the streak but only 6 tested,
// so the list is not dead yet.
bool is_dead(const Json& entry) {
    return integer(entry, "zero_streak") >= DEAD_AFTER_ZERO_SCANS &&
           integer(entry, "zero_tested") >= DEAD_MIN_TESTED;
}

Json& update(Json& stats, const std::vector<Result>& results) {
    if (!stats.is_object()) stats = Json::object();
    struct Count {
        std::int64_t tested = 0;
        std::int64_t alive = 0;
    };
    // Results are totalled per source first, so the past is halved once per call, not once per
    // result.
    std::vector<std::string> order;
    std::unordered_map<std::string, Count> counts;
    for (const auto& r : results) {
        if (r.source.empty()) continue;
        auto [it, fresh] = counts.try_emplace(r.source);
        if (fresh) order.push_back(r.source);
        ++it->second.tested;
        if (r.alive) ++it->second.alive;
    }
    const double now = unix_time();
    for (const auto& source : order) {
        const Count& c = counts[source];
        Json& e = stats[source];
        if (!e.is_object()) e = Json::object();
        // With 8 tested and 4 alive on record, a scan of 6 with 3 alive leaves 10 and 5.
        const double tested = number(e, "tested") * DECAY + static_cast<double>(c.tested);
        const double alive = number(e, "alive") * DECAY + static_cast<double>(c.alive);
        e["tested"] = tested;
        e["alive"] = alive;
        // One live node ends the streak. Its two counters are not decayed, unlike the totals
        // above.
        if (c.alive > 0) {
            e["zero_streak"] = 0;
            e["zero_tested"] = 0;
            e["last_alive_at"] = now;
        } else {
            e["zero_streak"] = integer(e, "zero_streak") + 1;
            e["zero_tested"] = integer(e, "zero_tested") + c.tested;
        }
        e["checked_at"] = now;
    }
    return stats;
}

std::vector<Node> balanced_sample(std::vector<Node> nodes, int limit, const Scorer& scorer,
                                  double explore, const SourceWeight& source_weight, Rng* rng) {
    if (limit <= 0 || nodes.size() <= static_cast<std::size_t>(limit)) return nodes;
    Rng& gen = rng ? *rng : thread_rng();

    struct Group {
        std::string source;
        std::vector<Node> nodes;  // taken from the back: the best come last
        double weight = 1.0;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (auto& node : nodes) {
        // The index holds positions, not pointers, because `groups` may move its elements as it
        // grows.
        auto [it, fresh] = index.try_emplace(node.source, groups.size());
        if (fresh) groups.push_back({node.source, {}, 1.0});
        groups[it->second].nodes.push_back(std::move(node));
    }
    nodes.clear();

    for (auto& g : groups) {
        if (!scorer) {
            std::shuffle(g.nodes.begin(), g.nodes.end(), gen);
            continue;
        }
        // Each value is drawn once, before sorting, because a comparison that drew anew would have
        // no consistent order. With explore 0.3, a score of 0.8 and a draw of 0.5 the value is
        // 0.56 + 0.15 = 0.71.
        std::vector<std::pair<double, std::size_t>> order;
        order.reserve(g.nodes.size());
        for (std::size_t i = 0; i < g.nodes.size(); ++i)
            order.emplace_back((1.0 - explore) * scorer(g.nodes[i]) + explore * unit(gen), i);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Node> sorted;
        sorted.reserve(g.nodes.size());
        for (const auto& [value, i] : order) sorted.push_back(std::move(g.nodes[i]));
        g.nodes = std::move(sorted);
    }

    double total = 0.0;
    for (auto& g : groups) {
        if (source_weight) {
            double w = source_weight(g.source);
            // A negative weight counts as nothing, and so does one that is not finite, which
            // would poison every quota.
            g.weight = std::isfinite(w) && w > 0.0 ? w : 0.0;
        }
        total += g.weight;
    }
    // When the weights are all zero this avoids 0/0: the quotas become 0 and the rounds below hand
    // out the places.
    if (total == 0.0) total = 1.0;

    std::vector<Node> sample;
    sample.reserve(static_cast<std::size_t>(limit));
    auto take_one = [&sample](Group& g) {
        sample.push_back(std::move(g.nodes.back()));
        g.nodes.pop_back();
    };
    // Limit 10 with weights 2, 1 and 1 gives quotas 5, 2 and 2; the tenth place, like those a
    // short list cannot fill, is left to the rounds below.
    for (auto& g : groups) {
        const double share = std::floor(static_cast<double>(limit) * g.weight / total);
        std::size_t quota = std::min(g.nodes.size(), static_cast<std::size_t>(share));
        // Rounding down already keeps the quotas within the limit; this only guards it.
        quota = std::min(quota, static_cast<std::size_t>(limit) - sample.size());
        for (std::size_t i = 0; i < quota; ++i) take_one(g);
    }

    std::vector<Group*> cycle;
    for (auto& g : groups)
        if (!g.nodes.empty()) cycle.push_back(&g);
    std::stable_sort(cycle.begin(), cycle.end(),
                     [](const Group* a, const Group* b) { return a->weight > b->weight; });
    // A round takes one node from each remaining list, heaviest first, so even a list of weight 0
    // can fill places. There were more nodes than the limit, so the sample ends exactly full.
    while (sample.size() < static_cast<std::size_t>(limit) && !cycle.empty()) {
        std::vector<Group*> still;
        for (Group* g : cycle) {
            if (sample.size() >= static_cast<std::size_t>(limit)) break;
            take_one(*g);
            if (!g->nodes.empty()) still.push_back(g);
        }
        if (sample.size() >= static_cast<std::size_t>(limit)) break;
        cycle = std::move(still);
    }
    return sample;
}

}  // namespace larkway::sources::source_stats
