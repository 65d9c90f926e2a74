// Scores check results and ranks the usable ones, best first: what pool choice, the best-node
// selection and the snapshot all choose from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/models.h"
#include "probing/locations.h"

namespace larkway::probing {

inline constexpr double LATENCY_ZERO_MS = 2000.0;
inline constexpr double SPEED_PER_MBPS = 0.8;
inline constexpr double SPEED_CAP = 60.0;
inline constexpr double COUNTRY_BONUS = 15.0;

// Latency term plus speed term plus the preferred-country bonus, rounded to one decimal;
// 0.0 for a dead result or one without latency.
double score(const Result& result, const std::vector<std::string>& preferred = {});

// The alive, protected results (of `country` when one is given, not of an excluded country),
// verified TLS before unverified, ports that pass before ports that are cut, then by score;
// equal keys keep input order. Each kept result's `score` is written in `results` as well.
// With a country the list is reduced to the nodes that open that country's sites.
std::vector<Result> rank(std::vector<Result>& results,
                         const std::vector<std::string>& preferred = {},
                         const std::vector<std::string>& excluded = {},
                         const std::string& country = AUTO);

// One place of a ranking: the result's position in the list that was ranked, and its score.
struct Ranked {
    std::size_t index;
    double score;
};

// The ranking of every country as positions, without copying a result (what the state
// drawn for the front ends needs: counts and locations).
std::vector<Ranked> rank_order(const std::vector<Result>& results,
                               const std::vector<std::string>& preferred = {},
                               const std::vector<std::string>& excluded = {});

// The same for results the caller does not keep: the scores land in the returned copies.
std::vector<Result> rank(const std::vector<Result>& results,
                         const std::vector<std::string>& preferred = {},
                         const std::vector<std::string>& excluded = {},
                         const std::string& country = AUTO);

// The results known to open the sites of their country; when none is known to, the ones not
// known to cut them. Input order is kept.
std::vector<Result> locally_usable(const std::vector<Result>& results);

// ASCII upper case: country codes as geolocation reports them.
std::string upper_code(std::string text);

}  // namespace larkway::probing
