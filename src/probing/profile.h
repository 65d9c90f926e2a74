// The network profile: how nodes fared on this network by protocol, security, transport and
// port, kept in profile.json and used to tilt the next sample towards what works here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/models.h"

namespace larkway::probing::profile {

// The dimensions of the tally, in file order.
inline constexpr std::array<std::string_view, 4> KINDS = {"protocol", "security", "transport",
                                                          "port"};

inline constexpr std::int64_t HAS_DATA_MIN = 200;  // tested nodes before the tally is trusted
inline constexpr std::int64_t SUMMARY_MIN = 5;     // tested nodes before a key is summarised

struct Tally {
    std::int64_t alive = 0;
    std::int64_t tested = 0;
    bool operator==(const Tally&) const = default;
};

// Key -> [alive, tested], keys in the order they were first seen.
using Counter = std::vector<std::pair<std::string, Tally>>;

struct Profile {
    std::array<Counter, KINDS.size()> counters;  // in KINDS order
    double updated = 0.0;                        // seconds since the Unix epoch

    // Throws ArgumentError for a kind that is not one of KINDS.
    Counter& counter(std::string_view kind);
    const Counter& counter(std::string_view kind) const;

    // The file form: the four counters, then "updated".
    Json to_json() const;
    // Takes the five known keys; other keys, and entries that are not a pair of counts, are
    // left out.
    static Profile from_json(const Json& value);
};

struct SummaryRow {
    std::string key;
    std::int64_t alive = 0;
    std::int64_t tested = 0;
    double rate = 0.0;  // alive / tested
    bool operator==(const SummaryRow&) const = default;
};

// The stored profile; the empty one when the file is missing, unreadable or damaged.
Profile load();

// Writes profile.json whole, creating the app folders; IoError on failure.
void save(const Profile& profile);

// Tallies freshly sampled results into the stored profile, saves it and returns it. A plain
// load-add-save: callers that may run at the same time serialise around it.
Profile update(const std::vector<Result>& results);

// How likely a node is alive on this network, 0 to 1: the mean smoothed rate of its four
// keys. The profile (loaded when absent) is read once, here.
std::function<double(const Node&)> scorer(const std::optional<Profile>& profile = std::nullopt);

// At least `minimum` nodes tallied so far.
bool has_data(const std::optional<Profile>& profile = std::nullopt,
              std::int64_t minimum = HAS_DATA_MIN);

// Keys of one kind tested at least `minimum` times: highest rate first, then most alive,
// then counter order.
std::vector<SummaryRow> summary(const std::optional<Profile>& profile = std::nullopt,
                                std::string_view kind = "protocol",
                                std::int64_t minimum = SUMMARY_MIN);

// (alive + 1) / (tested + 2): 0.5 for a key never seen.
namespace detail {
double rate(const Counter& counter, std::string_view key);
}  // namespace detail

// The tally keys of a result and of a node, in KINDS order; an empty key is not tallied.
std::array<std::string, KINDS.size()> result_keys(const Result& result);
std::array<std::string, KINDS.size()> node_keys(const Node& node);

}  // namespace larkway::probing::profile
