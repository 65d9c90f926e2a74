#include "probing/locations.h"

#include <gtest/gtest.h>

#include <cctype>

#include <optional>
#include <string>
#include <vector>

#include "probing/ranker.h"

namespace larkway::probing {
namespace {

Result located(const std::string& country, double latency,
               std::optional<bool> local_ok = std::nullopt) {
    static int counter = 0;
    Result r;
    r.key = r.name = "n" + std::to_string(++counter);
    r.protocol = "trojan";
    r.endpoint = r.name + ":443";
    r.alive = true;
    r.country = country;
    r.latency_ms = latency;
    r.local_ok = local_ok;
    return r;
}

TEST(CountryName, KnownUnknownAndAutomatic) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Авто"},          {"de", "Германия"}, {"DE", "Германия"}, {"GB", "Великобритания"},
        {"kr", "Южная Корея"}, {"ZA", "ЮАР"},      {"xk", "XK"},       {"RUS", "RUS"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(country_name(code), name) << code;
    for (const auto& [code, name] : COUNTRY_NAMES) {
        EXPECT_TRUE(code.size() == 2 && std::isupper(static_cast<unsigned char>(code[0])) &&
                    std::isupper(static_cast<unsigned char>(code[1])))
            << code;
        EXPECT_FALSE(name.empty()) << code;
        EXPECT_EQ(country_name(code), name);
    }
    EXPECT_EQ(country_name(AUTO), "Авто");
}

TEST(ListLocations, MoreNodesThenLowerLatencyThenFirstSeen) {
    std::vector<Result> ranked = {
        located("NL", 50.0),  located("DE", 300.0), located("nl", 40.0),  located("", 1.0),
        located("FI", 90.0),  located("DE", 200.0), located("NL", 60.0),  located("DE", 250.0),
        located("SE", 90.0),  located("FI", 95.0),  located("DE", 210.0), located("DE", 220.0),
        located("SE", 100.0), located("US", 10.0),  located("US", 20.0),  located("US", 30.0),
        located("US", 35.0),  located("JP", 5.0),   located("CH", 300.0), located("CH", 85.0),
    };
    auto locations = list_locations(ranked);
    std::vector<std::string> codes;
    for (const auto& l : locations) codes.push_back(l.code);
    // DE's 5 slow nodes beat NL's 3 fast ones; of the pairs, CH (best 85) comes before FI and
    // SE, which tie on best latency too and keep first appearance; the country-less node names
    // no location.
    EXPECT_EQ(codes, (std::vector<std::string>{"DE", "US", "NL", "CH", "FI", "SE", "JP"}));
    EXPECT_EQ(locations[0], (Location{"DE", "Германия", 5, 200.0}));
    EXPECT_EQ(locations[2], (Location{"NL", "Нидерланды", 3, 40.0}));
}

TEST(ListLocations, CountsOnlyNodesThatOpenTheSites) {
    std::vector<Result> ranked = {
        located("RU", 30.0, false), located("RU", 300.0, true), located("RU", 10.0),
        located("KZ", 50.0, false), located("AM", 70.0),        located("AM", 60.0, std::nullopt),
        located("AM", 20.0, false),
    };
    auto locations = list_locations(ranked);
    ASSERT_EQ(locations.size(), 2u);
    // AM: the two unchecked nodes count, the one that cuts the sites does not.
    EXPECT_EQ(locations[0], (Location{"AM", "Армения", 2, 60.0}));
    // RU: only the node known to open the sites; KZ cuts them everywhere and names no place.
    EXPECT_EQ(locations[1], (Location{"RU", "Россия", 1, 300.0}));
}

TEST(ListLocations, NodeCuttingSitesStaysInTheAutomaticRanking) {
    std::vector<Result> results = {located("RU", 30.0, false), located("DE", 60.0)};
    auto ranked = rank(results);
    EXPECT_EQ(ranked.size(), 2u);
    auto locations = list_locations(ranked);
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_EQ(locations[0].code, "DE");
}

TEST(Location, DictHasExactlyItsFourKeys) {
    Location l{"DE", "Германия", 3, 120.0};
    EXPECT_EQ(
        json_text::spaced(l.to_dict()),
        "{\"code\": \"DE\", \"name\": \"Германия\", \"nodes\": 3, \"best_latency_ms\": 120.0}");
}

}  // namespace
}  // namespace larkway::probing
