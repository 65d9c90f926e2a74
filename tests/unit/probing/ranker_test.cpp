#include "probing/ranker.h"
#include "names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkway::probing {
namespace {

using test::names;

// A checked result whose node has the given TLS state ("ok" verified TLS, "unverified"
// insecure TLS, "none" a vless node without TLS).
Result make(const std::string& name, std::optional<double> latency, const std::string& country = "",
            const std::string& protection = "ok", bool alive = true) {
    Result r;
    r.key = name;
    r.name = name;
    r.endpoint = name + ":443";
    r.alive = alive;
    r.latency_ms = latency;
    r.country = country;
    Json outbound = {{"type", "trojan"}, {"server", name}, {"server_port", 443}};
    r.protocol = "trojan";
    if (protection == "ok") outbound["tls"] = {{"enabled", true}};
    if (protection == "unverified") outbound["tls"] = {{"enabled", true}, {"insecure", true}};
    if (protection == "none") {
        r.protocol = "vless";
        outbound["type"] = "vless";
    }
    r.node = {{"protocol", r.protocol}, {"server", name},       {"port", 443},
              {"name", name},           {"outbound", outbound}, {"source", ""}};
    return r;
}

struct ScoreCase {
    const char* what;
    bool alive;
    std::optional<double> latency;
    std::optional<double> speed;
    std::string country;
    std::vector<std::string> preferred;
    double expected;
};

TEST(Score, SumsLatencySpeedAndCountryBonus) {
    const std::vector<ScoreCase> cases = {
        {"150 ms preferred country", true, 150.0, std::nullopt, "DE", {"DE"}, 107.5},
        {"slow but 10 Mbps", true, 2500.0, 10.0, "DE", {}, 8.0},
        {"dead scores nothing", false, 150.0, 100.0, "DE", {"DE"}, 0.0},
        {"no latency scores nothing", true, std::nullopt, 100.0, "DE", {"DE"}, 0.0},
        {"speed term capped at 60", true, 0.0, 500.0, "", {}, 160.0},
        {"zero speed adds nothing", true, 150.0, 0.0, "", {}, 92.5},
        {"exactly 2000 ms", true, 2000.0, std::nullopt, "", {}, 0.0},
        {"lower-case codes match", true, 150.0, std::nullopt, "de", {"de"}, 107.5},
        {"other preferred country", true, 150.0, std::nullopt, "DE", {"NL"}, 92.5},
        {"rounded to one decimal", true, 123.45, 1.234, "", {}, 94.8},
    };
    for (const auto& c : cases) {
        Result r = make("n", c.latency, c.country, "ok", c.alive);
        r.speed_mbps = c.speed;
        EXPECT_DOUBLE_EQ(score(r, c.preferred), c.expected) << c.what;
    }
}

TEST(Rank, ProtectionThenPortsThenScore) {
    std::vector<Result> results = {
        make("unverified-fast", 100.0, "DE", "unverified"),  // 95.0
        make("plain-vless", 10.0, "DE", "none"),             // never ranked
        make("slow", 1800.0, "DE"),                          // 10.0
        make("ports-cut", 20.0, "DE"),                       // 99.0 but cuts ports
        make("dead", 10.0, "DE", "ok", false),
        make("ports-unknown", 100.0, "NL"),  // 95.0
        make("ports-pass", 100.0, "NL"),     // 95.0, after the equal one before it
        make("unverified-cut", 0.0, "DE", "unverified"),
    };
    results[3].ports_ok = false;
    results[6].ports_ok = true;
    results[7].ports_ok = false;
    results[4].score = 42.0;
    results[1].score = 7.0;

    auto ranked = rank(results);
    EXPECT_EQ(names(ranked),
              (std::vector<std::string>{"ports-unknown", "ports-pass", "slow", "ports-cut",
                                        "unverified-fast", "unverified-cut"}));
    // Kept results get their score in place; the rest keep what they had.
    EXPECT_DOUBLE_EQ(results[0].score, 95.0);
    EXPECT_DOUBLE_EQ(results[3].score, 99.0);
    EXPECT_DOUBLE_EQ(results[4].score, 42.0);
    EXPECT_DOUBLE_EQ(results[1].score, 7.0);
    EXPECT_DOUBLE_EQ(ranked.front().score, 95.0);
}

TEST(Rank, ConstInputIsLeftAlone) {
    const std::vector<Result> results = {make("a", 150.0, "DE"), make("b", 50.0, "DE")};
    auto ranked = rank(results, {"de"});
    EXPECT_EQ(names(ranked), (std::vector<std::string>{"b", "a"}));
    EXPECT_DOUBLE_EQ(ranked[0].score, 112.5);
    EXPECT_DOUBLE_EQ(results[0].score, 0.0);
}

TEST(Rank, ExclusionNeverDropsUnknownCountries) {
    std::vector<Result> results = {make("de", 100.0, "DE"), make("de-lower", 100.0, "de"),
                                   make("nowhere", 100.0, ""), make("nl", 100.0, "NL")};
    EXPECT_EQ(names(rank(results, {}, {"de"})), (std::vector<std::string>{"nowhere", "nl"}));
    EXPECT_EQ(names(rank(results, {}, {"de", ""})), (std::vector<std::string>{"nowhere", "nl"}));
}

struct CountryCase {
    const char* what;
    std::vector<std::optional<bool>> local_ok;  // of the RU results r0, r1, r2
    std::vector<std::string> expected;
};

TEST(Rank, CountryKeepsOnlyNodesThatOpenItsSites) {
    const std::vector<CountryCase> cases = {
        {"true wins over null", {true, std::nullopt, false}, {"r0"}},
        {"all true", {true, true, true}, {"r0", "r1", "r2"}},
        {"no true: the unchecked", {std::nullopt, false, std::nullopt}, {"r0", "r2"}},
        {"all false: nothing", {false, false, false}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Result> results = {make("de", 10.0, "DE")};
        for (std::size_t i = 0; i < c.local_ok.size(); ++i) {
            results.push_back(make("r" + std::to_string(i), 100.0 + i, i == 1 ? "ru" : "RU"));
            results.back().local_ok = c.local_ok[i];
        }
        results.push_back(make("nowhere", 10.0, ""));
        EXPECT_EQ(names(rank(results, {}, {}, "ru")), c.expected) << c.what;
        // The automatic choice does not look at the local sites at all.
        EXPECT_EQ(rank(results).size(), results.size()) << c.what;
    }
}

TEST(LocallyUsable, KeepsInputOrder) {
    std::vector<Result> results = {make("a", 1.0), make("b", 2.0), make("c", 3.0)};
    results[0].local_ok = true;
    results[2].local_ok = true;
    EXPECT_EQ(names(locally_usable(results)), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(locally_usable({}).empty());
}

}  // namespace
}  // namespace larkway::probing
