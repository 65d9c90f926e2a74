/*
 * Checks the running statistics kept per node source and the sampler that shares a limited number
 * of places among source lists. The statistics live in one JSON object keyed by source: scan
 * results go in through `update`, and `entry` hands one record to `alive_rate` or `is_dead`. Since
 * every update builds on the record the previous one left, the order of scans in a test matters.
 * The sampler tests use no such object; they pass weights and scores in as functions, and where a
 * draw depends on chance they pass a seeded generator, so a run can be repeated.
 */
#include "sources/source_stats.h"
#include "names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "temp_home.h"

namespace larkway::sources::source_stats {
namespace {

using test::names;

// The first `alive` of the `tested` results are alive and the rest dead. An empty source is
// allowed and gives results that belong to no source.
std::vector<Result> scan_of(const std::string& source, int tested, int alive) {
    std::vector<Result> out;
    for (int i = 0; i < tested; ++i) {
        Result r;
        r.key = r.name = source + "#" + std::to_string(i);
        r.protocol = "trojan";
        r.endpoint = "h:1";
        r.source = source;
        r.alive = i < alive;
        out.push_back(r);
    }
    return out;
}

// Nodes named "{source}/{i}" in input order.
std::vector<Node> list_of(const std::string& source, int count) {
    std::vector<Node> out;
    for (int i = 0; i < count; ++i) {
        Node n;
        n.protocol = "trojan";
        n.server = "10.0.0.1";
        // The port encodes the node's index, which lets the scorers below find a node's score from
        // `port - 1000`.
        n.port = 1000 + i;
        n.name = source + "/" + std::to_string(i);
        n.outbound = {{"type", "trojan"}, {"server", n.server}, {"server_port", n.port}};
        n.source = source;
        out.push_back(n);
    }
    return out;
}

// Lists are joined in argument order, so a source's first appearance in the result, and with it
// the group order the sampler sees, is the order in which the caller wrote the lists.
std::vector<Node> concat(std::vector<std::vector<Node>> lists) {
    std::vector<Node> out;
    for (auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
}

std::map<std::string, int> per_source(const std::vector<Node>& nodes) {
    std::map<std::string, int> out;
    for (const auto& n : nodes) ++out[n.source];
    return out;
}

// The rate is (alive + 1) / (tested + 5), so a source without history starts at 1/5 = 0.2 instead
// of dividing by zero. Each update halves the old counts before adding the new ones: after two
// scans of 10, tested is 10 * 0.5 + 10 = 15, which gives 1/20.
TEST(SourceStats, AliveRateDecaysTheTestedCount) {
    Json stats = Json::object();
    EXPECT_DOUBLE_EQ(alive_rate(entry(stats, "a")), 0.2);
    update(stats, scan_of("a", 10, 0));
    EXPECT_DOUBLE_EQ(alive_rate(entry(stats, "a")), 1.0 / 15.0);
    update(stats, scan_of("a", 10, 0));
    EXPECT_DOUBLE_EQ(stats["a"]["tested"].get<double>(), 15.0);
    EXPECT_DOUBLE_EQ(alive_rate(entry(stats, "a")), 1.0 / 20.0);
    // Tested becomes 15 * 0.5 + 4 = 11.5 and alive becomes 2, so the rate is 3 / 16.5: two live
    // nodes lift a source quickly because its bad past has been halved.
    update(stats, scan_of("a", 4, 2));
    EXPECT_DOUBLE_EQ(alive_rate(entry(stats, "a")), (0.0 + 2 + 1) / (7.5 + 4 + 5));
}

// Both vectors must have the same length, because the loop over `scans` also indexes `dead_after`.
struct StreakCase {
    const char* what;
    std::vector<std::pair<int, int>> scans;  // (tested, alive)
    std::vector<bool> dead_after;            // after each scan
};

// Death needs both a streak of three scans without a live node and enough nodes tested during it.
// Three scans of 3 give 9 nodes, which is too few, and the fourth brings 12; two scans of 50 have
// the nodes but not the streak. One live node restarts the count.
TEST(SourceStats, DeadAfterEmptyStreakWithEnoughTested) {
    const std::vector<StreakCase> cases = {
        {"three scans of 4", {{4, 0}, {4, 0}, {4, 0}}, {false, false, true}},
        {"three of 3, then a fourth",
         {{3, 0}, {3, 0}, {3, 0}, {3, 0}},
         {false, false, false, true}},
        {"many nodes, too few scans", {{50, 0}, {50, 0}}, {false, false}},
        {"a live node resets",
         {{5, 0}, {5, 0}, {5, 1}, {5, 0}, {5, 0}},
         {false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        Json stats = Json::object();
        for (std::size_t i = 0; i < c.scans.size(); ++i) {
            update(stats, scan_of("u", c.scans[i].first, c.scans[i].second));
            EXPECT_EQ(is_dead(entry(stats, "u")), c.dead_after[i]) << c.what << " scan " << i + 1;
        }
    }
    EXPECT_FALSE(is_dead(entry(Json::object(), "never")));
}

TEST(SourceStats, UpdateTouchesOnlyTestedSources) {
    Json stats = Json::object();
    update(stats, scan_of("a", 4, 0));
    update(stats, scan_of("a", 4, 0));
    // Unlike `tested`, the streak counters are not halved: two scans of 4 give exactly 8.
    EXPECT_EQ(stats["a"]["zero_streak"], 2);
    EXPECT_EQ(stats["a"]["zero_tested"], 8);
    EXPECT_FALSE(stats["a"].contains("last_alive_at"));

    // Written by hand with values that halving or a new check time would change, so any touch by
    // the next update shows up in the comparison.
    stats["b"] = {{"tested", 7.0},
                  {"alive", 1.0},
                  {"zero_streak", 1},
                  {"zero_tested", 3},
                  {"checked_at", 5.0}};
    const Json b_before = stats["b"];
    auto scan = scan_of("a", 3, 1);
    auto unsourced = scan_of("", 4, 4);
    scan.insert(scan.end(), unsourced.begin(), unsourced.end());
    update(stats, scan);

    EXPECT_EQ(stats["b"], b_before);
    EXPECT_FALSE(stats.contains(""));
    const Json& a = stats["a"];
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    // The keys are compared in stored order, so this fixes the layout of a record too;
    // `last_alive_at` comes last because it is added only once a scan finds a live node.
    EXPECT_EQ(keys, (std::vector<std::string>{"tested", "alive", "zero_streak", "zero_tested",
                                              "checked_at", "last_alive_at"}));
    EXPECT_EQ(a["zero_streak"], 0);
    EXPECT_EQ(a["zero_tested"], 0);
    // The two scans of 4 left 4 * 0.5 + 4 = 6, which is halved once more before the 3 new results
    // are added.
    EXPECT_DOUBLE_EQ(a["tested"].get<double>(), 6.0 * 0.5 + 3);
    EXPECT_DOUBLE_EQ(a["last_alive_at"].get<double>(), a["checked_at"].get<double>());
    // The time is in Unix seconds; a value in another unit such as minutes, or one left at zero,
    // would fall below this bound.
    EXPECT_GT(a["checked_at"].get<double>(), 1.6e9);
}

TEST(SourceStats, FileRoundTripAndDamage) {
    test::TempHome home;
    // Nothing has been saved in the fresh home yet, and a missing file reads as an empty object,
    // not as an error.
    EXPECT_EQ(load(), Json::object());
    Json stats = Json::object();
    update(stats, scan_of("https://пример.рф/list", 2, 1));
    save(stats);
    auto text = files::read(paths::source_stats_file());
    ASSERT_TRUE(text);
    // `rfind` with position 0 matches only at the start of the text. The prefix fixes the
    // one-space indent, the unescaped Cyrillic and the count written as a floating-point number.
    EXPECT_EQ(text->rfind("{\n \"https://пример.рф/list\": {\n  \"tested\": 2.0,\n", 0), 0u);
    EXPECT_EQ(load(), stats);

    // Cut-off JSON, valid JSON that is not an object, and an empty file.
    for (const char* damaged : {"{\"a\": ", "[1, 2]", ""}) {
        files::write_atomic(paths::source_stats_file(), damaged);
        EXPECT_EQ(load(), Json::object()) << damaged;
    }
    // Entries of the wrong shape read as absent.
    Json odd = {{"x", "text"}, {"y", {{"zero_streak", "3"}, {"zero_tested", 40}}}};
    EXPECT_DOUBLE_EQ(alive_rate(entry(odd, "x")), 0.2);
    EXPECT_FALSE(is_dead(entry(odd, "y")));
    // An update replaces the text entry with a proper record, so the streak starts from 1.
    update(odd, scan_of("x", 2, 0));
    EXPECT_EQ(odd["x"]["zero_streak"], 1);
}

// A limit at or above the 500 nodes leaves the list and its order alone, and a limit of zero or
// less means no limit.
TEST(BalancedSample, SmallInputComesBackAsItWas) {
    auto nodes = concat({list_of("a", 300), list_of("b", 200)});
    const auto expected = names(nodes);
    EXPECT_EQ(names(balanced_sample(nodes, 600)), expected);
    EXPECT_EQ(names(balanced_sample(nodes, 500)), expected);
    EXPECT_EQ(names(balanced_sample(nodes, 0)), expected);
    EXPECT_EQ(names(balanced_sample(nodes, -1)), expected);
}

// By weight the 600 places split into 375, 150 and 75. List b has only 50 nodes, so 100 places are
// left; these go out one at a time in turn to a and c, 50 each, not by weight again. That makes
// 425, 50 and 125.
TEST(BalancedSample, WorkedExample) {
    const std::map<std::string, double> weight = {{"a", 0.5}, {"b", 0.2}, {"c", 0.1}};
    auto nodes = concat({list_of("a", 1000), list_of("b", 50), list_of("c", 2000)});
    Rng rng(1);
    auto sample = balanced_sample(
        nodes, 600, {}, DEFAULT_EXPLORE, [&](const std::string& s) { return weight.at(s); }, &rng);
    EXPECT_EQ(per_source(sample), (std::map<std::string, int>{{"a", 425}, {"b", 50}, {"c", 125}}));
    // No node twice, every node from the input.
    std::set<std::string> unique;
    for (const auto& n : sample) unique.insert(n.name);
    EXPECT_EQ(unique.size(), 600u);
    EXPECT_EQ(sample.front().outbound["type"], "trojan");
}

struct SplitCase {
    const char* what;
    std::vector<std::pair<std::string, int>> lists;  // in group order
    std::map<std::string, double> weights;           // empty: no weight function
    int limit;
    std::vector<std::string> sources;  // the sources of the sample, in sample order
};

// Whole shares come first, heaviest list first, then the leftover places one by one in the same
// order. For the weights 0.1, 0.5 and 0.3 with 7 places, the shares 3.89, 2.33 and 0.78 are cut to
// 3, 2 and 0, and the two places left go to heavy and mid.
TEST(BalancedSample, SharesPlacesByWeight) {
    const std::vector<SplitCase> cases = {
        {"two equal lists",
         {{"a", 100}, {"b", 100}},
         {},
         10,
         {"a", "a", "a", "a", "a", "b", "b", "b", "b", "b"}},
        {"three equal lists: tenth from the first",
         {{"a", 100}, {"b", 100}, {"c", 100}},
         {},
         10,
         {"a", "a", "a", "b", "b", "b", "c", "c", "c", "a"}},
        {"all weights 0: cycle in group order",
         {{"a", 100}, {"b", 100}, {"c", 100}},
         {{"a", 0.0}, {"b", 0.0}, {"c", 0.0}},
         5,
         {"a", "b", "c", "a", "b"}},
        {"leftovers go to the heaviest first",
         {{"light", 100}, {"heavy", 100}, {"mid", 100}},
         {{"light", 0.1}, {"heavy", 0.5}, {"mid", 0.3}},
         7,
         {"heavy", "heavy", "heavy", "mid", "mid", "heavy", "mid"}},
        {"negative weight counts as 0",
         {{"neg", 10}, {"pos", 10}},
         {{"neg", -1.0}, {"pos", 1.0}},
         12,
         {"pos", "pos", "pos", "pos", "pos", "pos", "pos", "pos", "pos", "pos", "neg", "neg"}},
        {"empty source is a list of its own", {{"", 3}, {"a", 3}}, {}, 4, {"", "", "a", "a"}},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<Node>> lists;
        for (const auto& [source, count] : c.lists) lists.push_back(list_of(source, count));
        SourceWeight weight;
        // `at` throws for a source without a weight, so a case must give weights for all its lists
        // or for none.
        if (!c.weights.empty()) weight = [&](const std::string& s) { return c.weights.at(s); };
        Rng rng(7);
        auto sample = balanced_sample(concat(lists), c.limit, {}, DEFAULT_EXPLORE, weight, &rng);
        std::vector<std::string> sources;
        for (const auto& n : sample) sources.push_back(n.source);
        EXPECT_EQ(sources, c.sources) << c.what;
    }
}

TEST(BalancedSample, WithoutExploreTakesTheBestScoresFirst) {
    // Scores by index: 0.1, 0.9, 0.5, 0.9, 0.3 in list a; list b's nodes all score 0.
    const std::vector<double> scores = {0.1, 0.9, 0.5, 0.9, 0.3};
    auto nodes = concat({list_of("a", 5), list_of("b", 5)});
    Scorer scorer = [&](const Node& n) {
        return n.source == "a" ? scores[static_cast<std::size_t>(n.port - 1000)] : 0.0;
    };
    Rng rng(3);
    // Both lists get 4 of the 8 places, so a/0 with the lowest score, 0.1, is left out.
    auto sample = balanced_sample(nodes, 8, scorer, 0.0, {}, &rng);
    // Equal scores: the later node in input order comes first.
    EXPECT_EQ(names(sample),
              (std::vector<std::string>{"a/3", "a/1", "a/2", "a/4", "b/4", "b/3", "b/2", "b/1"}));
}

TEST(BalancedSample, ChanceIsUniformAndBoundedByExplore) {
    // One place per list each draw: every node of a shuffled list should win about equally often.
    constexpr int kDraws = 2000;
    // One generator serves all draws; seeding it anew inside the loop would repeat the same sample
    // every time.
    Rng rng(11);
    std::map<std::string, int> wins;
    auto nodes = concat({list_of("a", 10), list_of("b", 10)});
    for (int i = 0; i < kDraws; ++i)
        for (const auto& n : balanced_sample(nodes, 2, {}, DEFAULT_EXPLORE, {}, &rng))
            ++wins[n.name];
    // A node that never won would be missing from the map and escape the bounds below, so the size
    // is checked first.
    ASSERT_EQ(wins.size(), 20u);
    for (const auto& [name, count] : wins) {
        // A node is expected to win 2000 / 10 = 200 times, and the bounds allow 150 to 250.
        EXPECT_GT(count, kDraws / 10 * 3 / 4) << name;
        EXPECT_LT(count, kDraws / 10 * 5 / 4) << name;
    }

    // With a scorer, chance reorders only nodes closer than `explore` allows: a node scoring 1
    // always beats one scoring 0 at explore 0.3, but two near-equal ones trade places.
    Scorer scorer = [](const Node& n) {
        return n.port == 1000 ? 1.0 : n.port == 1001 ? 0.5 : n.port == 1002 ? 0.49 : 0.0;
    };
    auto list = list_of("a", 4);
    std::map<std::string, int> firsts, seconds;
    for (int i = 0; i < kDraws; ++i) {
        auto sample = balanced_sample(list, 2, scorer, 0.3, {}, &rng);
        ++firsts[sample[0].name];
        ++seconds[sample[1].name];
    }
    EXPECT_EQ(firsts["a/0"], kDraws);
    EXPECT_GT(seconds["a/1"], kDraws / 4);
    EXPECT_GT(seconds["a/2"], kDraws / 4);
    // Indexing creates a zero count for a node that never came second, so no lookup is needed.
    EXPECT_EQ(seconds["a/3"], 0);
}

}  // namespace
}  // namespace larkway::sources::source_stats
