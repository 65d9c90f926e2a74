#include "testing/ranker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace larkway::testing {
namespace {

// Rounds through decimal text so that the stored score is the one-decimal value a reader of
// results.json sees, with halves decided on the exact binary value.
double round1(double value) {
    // snprintf and strtod both follow the locale's decimal separator, so the text reads back
    // correctly even where that is a comma.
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

std::vector<Result> rank_into(std::vector<Result>& results,
                              const std::vector<std::string>& preferred,
                              const std::vector<std::string>& excluded,
                              const std::string& country) {
    const auto pref = upper_all(preferred);
    const auto excl = upper_all(excluded);
    const std::string wanted = upper_code(country);

    struct Kept {
        bool unverified;
        bool ports_cut;
        std::size_t index;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < results.size(); ++i) {
        Result& r = results[i];
        if (!r.alive) continue;
        const std::string protection = r.protection();
        if (protection == PROTECTION_NONE) continue;
        const std::string rc = upper_code(r.country);
        if (!wanted.empty() && rc != wanted) continue;
        // A node whose exit country is unknown cannot be in an excluded country.
        if (!excl.empty() && !rc.empty() && contains(excl, rc)) continue;
        r.score = score(r, pref);
        kept.push_back({protection == PROTECTION_UNVERIFIED, r.ports_ok == false, i});
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
        if (a.unverified != b.unverified) return b.unverified;
        if (a.ports_cut != b.ports_cut) return b.ports_cut;
        return results[a.index].score > results[b.index].score;
    });
    std::vector<Result> ranked;
    ranked.reserve(kept.size());
    for (const auto& k : kept) ranked.push_back(results[k.index]);
    if (!wanted.empty()) return locally_usable(ranked);
    return ranked;
}

}  // namespace

std::string upper_code(std::string text) {
    // The plain range test does not depend on the locale; bytes outside a to z pass unchanged.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

double score(const Result& result, const std::vector<std::string>& preferred) {
    if (!result.alive || !result.latency_ms) return 0.0;
    // At 500 ms the latency term is 75; 50 Mbps adds 40 and a preferred country 15, giving 130.
    // From 2000 ms up the term stays at 0 instead of turning negative, and speed stops adding at
    // 75 Mbps (60 points).
    double total = std::max(0.0, 100.0 * (1.0 - *result.latency_ms / LATENCY_ZERO_MS));
    if (result.speed_mbps && *result.speed_mbps != 0.0)
        total += std::min(SPEED_CAP, SPEED_PER_MBPS * *result.speed_mbps);
    if (!preferred.empty() && contains(upper_all(preferred), upper_code(result.country)))
        total += COUNTRY_BONUS;
    return round1(total);
}

std::vector<Result> rank(std::vector<Result>& results, const std::vector<std::string>& preferred,
                         const std::vector<std::string>& excluded, const std::string& country) {
    return rank_into(results, preferred, excluded, country);
}

std::vector<Result> rank(const std::vector<Result>& results,
                         const std::vector<std::string>& preferred,
                         const std::vector<std::string>& excluded, const std::string& country) {
    std::vector<Result> copy = results;
    return rank_into(copy, preferred, excluded, country);
}

std::vector<Result> locally_usable(const std::vector<Result>& results) {
    const bool any_open = std::any_of(results.begin(), results.end(),
                                      [](const Result& r) { return r.local_ok == true; });
    std::vector<Result> out;
    for (const auto& r : results) {
        // With true, false and unknown in the list, just the true one stays; without a true one,
        // the unknown stays and the false goes. If all are false, the returned list is empty.
        if (any_open ? r.local_ok == true : r.local_ok != false) out.push_back(r);
    }
    return out;
}

}  // namespace larkway::testing
