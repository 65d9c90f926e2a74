#include "probing/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "temp_home.h"

namespace larkway::probing::profile {
namespace {

Result tested(const std::string& protocol, const std::string& security,
              const std::string& transport, const std::string& endpoint, bool alive) {
    Result r;
    r.key = r.name = endpoint;
    r.protocol = protocol;
    r.security = security;
    r.transport = transport;
    r.endpoint = endpoint;
    r.alive = alive;
    return r;
}

Node node(const std::string& protocol, int port, Json extra = Json::object()) {
    Node n;
    n.protocol = protocol;
    n.server = "10.0.0.1";
    n.port = port;
    n.name = "n";
    n.outbound = {{"type", protocol}, {"server", n.server}, {"server_port", port}};
    n.outbound.update(extra);
    return n;
}

Profile with_protocols(const Counter& protocols) {
    Profile p;
    p.counter("protocol") = protocols;
    return p;
}

TEST(Profile, UpdateTalliesEveryKindAndWritesTheFile) {
    test::TempHome home;
    Profile p = update({tested("vless", "reality", "tcp", "1.2.3.4:443", true),
                        tested("vmess", "none", "ws", "2001:db8::1:80", false)});
    const Counter expected_protocol = {{"vless", {1, 1}}, {"vmess", {0, 1}}};
    EXPECT_EQ(p.counter("protocol"), expected_protocol);
    EXPECT_EQ(p.counter("security"), (Counter{{"reality", {1, 1}}, {"none", {0, 1}}}));
    EXPECT_EQ(p.counter("transport"), (Counter{{"tcp", {1, 1}}, {"ws", {0, 1}}}));
    EXPECT_EQ(p.counter("port"), (Counter{{"443", {1, 1}}, {"80", {0, 1}}}));
    EXPECT_GT(p.updated, 1.6e9);

    // The file holds the same tally, keys in their fixed order, indented by two.
    auto text = files::read(paths::profile_file());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("{\n  \"protocol\": {\n    \"vless\": [\n      1,\n      1\n    ],", 0),
              0u);
    Json j = Json::parse(*text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"protocol", "security", "transport", "port", "updated"}));
    EXPECT_EQ(load().counter("port"), p.counter("port"));

    // A later scan adds to the counts and appends keys never seen before.
    Profile q = update({tested("vmess", "tls", "", "5.6.7.8:443", true)});
    EXPECT_EQ(q.counter("protocol"), (Counter{{"vless", {1, 1}}, {"vmess", {1, 2}}}));
    EXPECT_EQ(q.counter("security"),
              (Counter{{"reality", {1, 1}}, {"none", {0, 1}}, {"tls", {1, 1}}}));
    EXPECT_EQ(q.counter("transport"), (Counter{{"tcp", {1, 1}}, {"ws", {0, 1}}}));
    EXPECT_EQ(q.counter("port"), (Counter{{"443", {2, 2}}, {"80", {0, 1}}}));
}

TEST(Profile, DamagedOrStrangeFilesLoadTolerantly) {
    test::TempHome home;
    EXPECT_EQ(load().to_json(), Profile{}.to_json());
    EXPECT_EQ(json_text::spaced(Profile{}.to_json()),
              "{\"protocol\": {}, \"security\": {}, \"transport\": {}, \"port\": {}, "
              "\"updated\": 0.0}");

    paths::ensure_dirs();
    files::write_atomic(paths::profile_file(), "{\"protocol\": {\"vless\": [1, 2]");
    EXPECT_TRUE(load().counter("protocol").empty());

    files::write_atomic(paths::profile_file(),
                        R"({"extra": 1, "protocol": {"vless": [3, 9], "bad": "x", "neg": [-1, 2],
                            "short": [1]}, "port": [1, 2], "updated": 5.5})");
    Profile p = load();
    EXPECT_EQ(p.counter("protocol"), (Counter{{"vless", {3, 9}}}));
    EXPECT_TRUE(p.counter("port").empty());
    EXPECT_DOUBLE_EQ(p.updated, 5.5);

    // The next update writes a well-formed file without the unknown key.
    update({tested("vless", "tls", "tcp", "h:443", true)});
    Json j = Json::parse(*files::read(paths::profile_file()));
    EXPECT_FALSE(j.contains("extra"));
    EXPECT_EQ(j["protocol"]["vless"], Json::array({4, 10}));
}

TEST(Profile, SmoothedRate) {
    const Counter c = {{"dead", {0, 1}}, {"alive", {10, 10}}};
    EXPECT_DOUBLE_EQ(detail::rate(c, "never"), 0.5);
    EXPECT_DOUBLE_EQ(detail::rate(c, "dead"), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(detail::rate(c, "alive"), 11.0 / 12.0);
}

TEST(Profile, ScorerIsTheMeanRateOfTheFourKeys) {
    Profile p;
    p.counter("protocol") = {{"trojan", {10, 10}}};
    p.counter("security") = {{"tls", {0, 1}}};
    p.counter("port") = {{"443", {0, 0}}};
    auto priority = scorer(p);
    EXPECT_DOUBLE_EQ(priority(node("vmess", 8443)), 0.5);
    const Node trojan = node("trojan", 443, {{"tls", {{"enabled", true}}}});
    EXPECT_DOUBLE_EQ(priority(trojan), (11.0 / 12 + 1.0 / 3 + 0.5 + 0.5) / 4);

    // Without a profile the stored one is read, once, when the function is made.
    test::TempHome home;
    save(p);
    auto from_file = scorer();
    save(Profile{});
    EXPECT_DOUBLE_EQ(from_file(trojan), priority(trojan));
}

TEST(Profile, HasDataFromTwoHundredTallied) {
    const std::vector<std::pair<Counter, bool>> cases = {
        {{}, false},
        {{{"vless", {50, 150}}, {"trojan", {0, 49}}}, false},
        {{{"vless", {50, 150}}, {"trojan", {0, 50}}}, true},
        {{{"vless", {0, 500}}}, true},
    };
    for (const auto& [protocols, expected] : cases)
        EXPECT_EQ(has_data(with_protocols(protocols)), expected);
    EXPECT_TRUE(has_data(with_protocols({{"vless", {0, 5}}}), 5));

    // Other kinds are not counted: every tallied node adds one to its protocol.
    Profile p;
    p.counter("port") = {{"443", {0, 1000}}};
    EXPECT_FALSE(has_data(p));
    test::TempHome home;
    EXPECT_FALSE(has_data());
}

TEST(Profile, SummaryOrdersByRateThenAliveThenCounterOrder) {
    Profile p;
    p.counter("port") = {{"80", {5, 10}}, {"443", {10, 20}}, {"8443", {4, 4}}, {"2053", {0, 5}},
                         {"22", {3, 6}},  {"1", {4, 4}},     {"9999", {2, 4}}};
    auto rows = summary(p, "port");
    std::vector<std::string> keys;
    for (const auto& r : rows) keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"443", "80", "22", "2053"}));
    EXPECT_EQ(rows[0], (SummaryRow{"443", 10, 20, 0.5}));
    EXPECT_EQ(summary(p, "port", 4).front().key, "8443");
    EXPECT_TRUE(summary(p).empty());
    EXPECT_THROW(summary(p, "country"), ArgumentError);
}

}  // namespace
}  // namespace larkway::probing::profile
