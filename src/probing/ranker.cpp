#include "probing/ranker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace larkway::probing {
namespace {

// Rounds through decimal text so that the stored score is the one-decimal value a reader of
// results.json sees, with halves decided on the exact binary value.
double round1(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return std::strtod(text, nullptr);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> upper_all(const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    out.reserve(codes.size());
    for (const auto& c : codes) out.push_back(upper_code(c));
    return out;
}

}  // namespace

std::string upper_code(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

double score(const Result& result, const std::vector<std::string>& preferred) {
    if (!result.alive || !result.latency_ms) return 0.0;
    double total = std::max(0.0, 100.0 * (1.0 - *result.latency_ms / LATENCY_ZERO_MS));
    if (result.speed_mbps && *result.speed_mbps != 0.0)
        total += std::min(SPEED_CAP, SPEED_PER_MBPS * *result.speed_mbps);
    if (!preferred.empty() && contains(upper_all(preferred), upper_code(result.country)))
        total += COUNTRY_BONUS;
    return round1(total);
}

std::vector<Ranked> rank_order(const std::vector<Result>& results,
                               const std::vector<std::string>& preferred,
                               const std::vector<std::string>& excluded) {
    const auto pref = upper_all(preferred);
    const auto excl = upper_all(excluded);
    struct Kept {
        bool unverified;
        bool ports_cut;
        Ranked entry;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        if (!r.alive) continue;
        const std::string protection = r.protection();
        if (protection == PROTECTION_NONE) continue;
        // A node whose exit country is unknown cannot be in an excluded country.
        if (!excl.empty() && !r.country.empty() && contains(excl, upper_code(r.country))) continue;
        kept.push_back(
            {protection == PROTECTION_UNVERIFIED, r.ports_ok == false, {i, score(r, pref)}});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.unverified != b.unverified) return b.unverified;
        if (a.ports_cut != b.ports_cut) return b.ports_cut;
        return a.entry.score > b.entry.score;
    });
    std::vector<Ranked> order;
    order.reserve(kept.size());
    for (const auto& k : kept) order.push_back(k.entry);
    return order;
}

namespace {

// The ranked results as copies carrying their scores; only the kept results are copied.
std::vector<Result> ranked_copies(const std::vector<Result>& results,
                                  const std::vector<std::string>& preferred,
                                  const std::vector<std::string>& excluded,
                                  const std::string& country, std::vector<Ranked>* scores) {
    const std::string wanted = upper_code(country);
    std::vector<Ranked> order = rank_order(results, preferred, excluded);
    std::vector<Result> ranked;
    ranked.reserve(order.size());
    for (const auto& entry : order) {
        const Result& r = results[entry.index];
        if (!wanted.empty() && upper_code(r.country) != wanted) continue;
        ranked.push_back(r);
        ranked.back().score = entry.score;
        if (scores) scores->push_back(entry);
    }
    if (!wanted.empty()) return locally_usable(ranked);
    return ranked;
}

}  // namespace

std::vector<Result> rank(std::vector<Result>& results, const std::vector<std::string>& preferred,
                         const std::vector<std::string>& excluded, const std::string& country) {
    std::vector<Ranked> scores;
    std::vector<Result> ranked = ranked_copies(results, preferred, excluded, country, &scores);
    for (const auto& entry : scores) results[entry.index].score = entry.score;
    return ranked;
}

std::vector<Result> rank(const std::vector<Result>& results,
                         const std::vector<std::string>& preferred,
                         const std::vector<std::string>& excluded, const std::string& country) {
    return ranked_copies(results, preferred, excluded, country, nullptr);
}

std::vector<Result> locally_usable(const std::vector<Result>& results) {
    const bool any_open = std::any_of(results.begin(), results.end(),
                                      [](const Result& r) { return r.local_ok == true; });
    std::vector<Result> out;
    for (const auto& r : results) {
        if (any_open ? r.local_ok == true : r.local_ok != false) out.push_back(r);
    }
    return out;
}

}  // namespace larkway::probing
