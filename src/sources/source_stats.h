// How well each subscription list has survived on this network (source_stats.json), and the
// balanced sample that shares the testing places between lists by that survival, not by size.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/models.h"

namespace larkway::sources::source_stats {

inline constexpr double DECAY = 0.5;             // weight of the past at each update
inline constexpr double PRIOR_ALIVE = 1.0;       // live nodes assumed before any data
inline constexpr double PRIOR_TESTED = 5.0;      // tested nodes assumed before any data
inline constexpr int DEAD_AFTER_ZERO_SCANS = 3;  // empty scans in a row before a list is dead
inline constexpr int DEAD_MIN_TESTED = 10;       // nodes tested during that streak

inline constexpr double DEFAULT_EXPLORE = 0.3;

using Rng = std::mt19937_64;
using Scorer = std::function<double(const Node&)>;
using SourceWeight = std::function<double(const std::string&)>;

// The statistics: an object keyed by source URL; empty when the file is missing, unreadable
// or not a JSON object.
Json load();

// Writes source_stats.json whole, creating the app folders; IoError on failure.
void save(const Json& stats);

// The entry of one source, or null when the list was never tested.
const Json& entry(const Json& stats, const std::string& source);

// (alive + 1) / (tested + 5); 0.2 for a list without an entry (null).
double alive_rate(const Json& entry);

// Several empty scans in a row with enough nodes tested; false without an entry.
bool is_dead(const Json& entry);

// Decays and adds the freshly sampled results of each source, in place, and returns `stats`.
// Lists without results here stay as they were. A plain read-modify-write of the map, which
// callers that may run at the same time serialise around.
Json& update(Json& stats, const std::vector<Result>& results);

// Up to `limit` nodes shared between their lists by `source_weight` (1.0 each without it),
// each list giving its best nodes by `scorer` mixed with chance (shuffled without a scorer).
// With limit 0 or less, or no more nodes than the limit, the input comes back as it was.
// `rng` replaces this thread's system-seeded generator.
std::vector<Node> balanced_sample(std::vector<Node> nodes, int limit, const Scorer& scorer = {},
                                  double explore = DEFAULT_EXPLORE,
                                  const SourceWeight& source_weight = {}, Rng* rng = nullptr);

}  // namespace larkway::sources::source_stats
