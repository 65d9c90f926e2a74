/*
 * Pins the JSON texts, node keys and stored dictionaries that other data depends on. Nodes are
 * built from an outbound JSON object; their key is a digest of its canonical text, and their
 * security and protection are worked out from its contents. Results carry such a node as plain
 * JSON and turn it back into a Node on request. The tests therefore move from writing and reading
 * JSON, through keys and node properties, to round trips and damaged input.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json_text.h"
#include "core/models.h"

namespace larkway {
namespace {

// Server and port are copied out of the outbound, with "h" and 1 when absent. They have to be read
// before the final move, which leaves `outbound` without its content.
Node make_node(const std::string& protocol, Json outbound, const std::string& name = "n") {
    Node n;
    n.protocol = protocol;
    n.server = outbound.value("server", std::string("h"));
    n.port = outbound.value("server_port", 1);
    n.name = name;
    n.outbound = std::move(outbound);
    return n;
}

TEST(JsonText, CanonicalSortsEveryLevelAndKeepsNonAscii) {
    // The input is out of order at both levels. Only canonical() sorts; spaced() keeps the order
    // of insertion, and both keep 0.0 and 1e-05 as floating-point texts.
    Json v = Json::parse(R"({"b":[1,2.5,null,true],"a":{"z":"д","y":1e-05,"x":0.0}})");
    EXPECT_EQ(json_text::canonical(v),
              "{\"a\": {\"x\": 0.0, \"y\": 1e-05, \"z\": \"д\"}, \"b\": [1, 2.5, null, true]}");
    EXPECT_EQ(json_text::spaced(v),
              "{\"b\": [1, 2.5, null, true], \"a\": {\"z\": \"д\", \"y\": 1e-05, \"x\": 0.0}}");
    EXPECT_EQ(json_text::compact_ascii(Json{{"a", "д"}}), "{\"a\":\"\\u0434\"}");
}

// nested(3) gives "[[[1]]]", so depth counts the brackets around the inner value.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Outside JSON: what the library's own parser gives, within the nesting limit.
TEST(JsonText, ReadingAgreesWithTheLibraryAndRefusesDeepNesting) {
    // 18446744073709551615 is the largest unsigned 64-bit number and fits no signed type. The
    // repeated "k" keeps its first place but takes the later value, and spaces around a lone value
    // are allowed.
    for (const std::string text :
         {R"({"b": [1, -2, 18446744073709551615, 2.5, "д", null, true], "a": {}})",
          R"({"k": 1, "k": {"x": [2]}, "j": 3})", R"("just text")", "[]", "  7  "}) {
        SCOPED_TRACE(text);
        Json ours = json_text::parse_or_discarded(text);
        EXPECT_EQ(json_text::spaced(ours), json_text::spaced(Json::parse(text)));
    }
    // Cut-off text, a second value after the first, a missing colon and empty input are refused by
    // a discarded value, not an exception. The 200000 levels would strain the stack of a reader
    // that recursed without a bound.
    for (const std::string text :
         {std::string("{\"a\": 1"), std::string("[1] [2]"), std::string("{\"a\" 1}"),
          std::string(""), nested(json_text::MAX_DEPTH + 1), nested(200000)}) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_TRUE(json_text::parse_or_discarded(text).is_discarded());
    }
    // The limit is inclusive: MAX_DEPTH levels still parse, one more does not.
    EXPECT_EQ(json_text::parse_or_discarded(nested(json_text::MAX_DEPTH)),
              Json::parse(nested(json_text::MAX_DEPTH)));
}

// An object with very many members, a repeated one among them, keeps the library's rules:
// first place, last value.
TEST(JsonText, LargeObjectsKeepOrderAndTheLastValueOfARepeatedKey) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i)
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // "k5" comes a second time, so the size stays 100000 and the key stays sixth while its value
    // changes. Comparing each new key with all earlier ones would take about five billion
    // comparisons for an object of this size.
    text += "\"k5\": \"again\"}";
    Json object = json_text::parse_or_discarded(text);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 100000u);
    EXPECT_EQ(object["k5"], "again");
    EXPECT_EQ(object.begin().key(), "k0");
    EXPECT_EQ(std::next(object.begin(), 5).key(), "k5");
    EXPECT_EQ(object["k99999"], 99999);
}

TEST(NodeKey, MatchesTheCanonicalDigest) {
    // Reference digests computed independently over the canonical text.
    Node vless = make_node("vless", Json::parse(R"({"type":"vless","server":"1.2.3.4",
        "server_port":443,"uuid":"u","tls":{"enabled":true,"server_name":"ex.com"}})"));
    // A fixed value: a change in key order, spacing, number format or escaping of the canonical
    // text gives another key, and keys saved earlier would no longer match.
    EXPECT_EQ(vless.key(), "2c2c8df7b4115be1");
    // The password gathers characters that JSON writers may escape differently: Cyrillic letters,
    // a line feed, a control byte, a slash, DEL, a quote and a backslash.
    Node escapes = make_node("trojan", Json{{"type", "trojan"},
                                            {"server", "h"},
                                            {"server_port", 1},
                                            {"password", "пароль\n\x01/\x7f\"\\"},
                                            {"tag", "x"}});
    EXPECT_EQ(escapes.key(), "cd444f1e5f0ff036");
}

TEST(NodeKey, IgnoresTagNameSourceAndKeyOrder) {
    Json a = Json::parse(R"({"type":"trojan","server":"h","server_port":1,"password":"p"})");
    // The same members as in `a` in another order, plus a tag, which must not count.
    Json b =
        Json::parse(R"({"password":"p","server_port":1,"server":"h","type":"trojan","tag":"t"})");
    Node x = make_node("trojan", a, "one");
    Node y = make_node("trojan", b, "two");
    // Name and source lie outside the outbound; only a change inside it, such as the password
    // below, gives a new key.
    y.source = "https://example.invalid/list";
    EXPECT_EQ(x.key(), y.key());
    Json c = a;
    c["password"] = "q";
    EXPECT_NE(make_node("trojan", c).key(), x.key());
}

TEST(NodeKey, TaggedCopyLeavesNodeUntouched) {
    Node n = make_node("trojan", Json{{"type", "trojan"}, {"server", "h"}, {"server_port", 1}});
    std::string before = n.key();
    // tagged() returns a copy with the tag added, so one node can be given different tags without
    // changing its key.
    Json t = n.tagged("node-3");
    EXPECT_EQ(t["tag"], "node-3");
    EXPECT_FALSE(n.outbound.contains("tag"));
    EXPECT_EQ(n.key(), before);
}

struct ProtectionCase {
    std::string protocol;
    const char* outbound;
    std::string security;
    std::string protection;
};

TEST(NodeProtection, Table) {
    // Reality wins over plain TLS, and with it `insecure` does no harm; under plain TLS the same
    // flag gives "unverified". Missing TLS gives "none" for vless but "ok" for trojan and
    // shadowsocks, so protection depends on the protocol as well as on security().
    const ProtectionCase cases[] = {
        {"vless", R"({"tls":{"enabled":false}})", "none", "none"},
        {"vless", R"({})", "none", "none"},
        {"vless", R"({"tls":{"enabled":true,"insecure":true,"reality":{"enabled":true}}})",
         "reality", "ok"},
        {"hysteria2", R"({"tls":{"enabled":true,"insecure":true}})", "tls", "unverified"},
        {"trojan", R"({"tls":{"enabled":false}})", "none", "ok"},
        {"shadowsocks", R"({"method":"aes-128-gcm"})", "none", "ok"},
        {"vmess", R"({"tls":{"enabled":true}})", "tls", "ok"},
    };
    for (const auto& c : cases) {
        Node n = make_node(c.protocol, Json::parse(c.outbound));
        EXPECT_EQ(n.security(), c.security) << c.protocol << " " << c.outbound;
        EXPECT_EQ(n.protection(), c.protection) << c.protocol << " " << c.outbound;
    }
}

TEST(NodeFields, TransportAndIpv6Endpoint) {
    // The transport object exists but has no type, which reads as "tcp", just like a node without
    // one.
    Node n = make_node("vless", Json{{"transport", Json{{"path", "/x"}}}});
    EXPECT_EQ(n.transport(), "tcp");
    n.outbound["transport"]["type"] = "ws";
    EXPECT_EQ(n.transport(), "ws");
    n.server = "2001:db8::1";
    n.port = 443;
    // The address goes in without brackets, so only the part after the last colon is the port.
    EXPECT_EQ(n.endpoint(), "2001:db8::1:443");
}

TEST(ResultDict, RoundTripKeepsOrderAndNulls) {
    Result r;
    r.key = "k";
    r.name = "имя";
    r.protocol = "vless";
    r.endpoint = "h:1";
    r.alive = true;
    r.latency_ms = 12.5;
    r.local_ok = false;
    r.node = make_node("vless", Json{{"type", "vless"}}).to_dict();
    Json d = r.to_dict();
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // The order is part of the contract: to_dict() writes its keys in this sequence, including
    // fields that were never set, which become null.
    EXPECT_EQ(keys, (std::vector<std::string>{"key",       "name",       "protocol",   "endpoint",
                                              "source",    "alive",      "stable",     "security",
                                              "transport", "error",      "latency_ms", "exit_ip",
                                              "country",   "speed_mbps", "score",      "checked_at",
                                              "local_ok",  "ports_ok",   "udp_ok",     "node"}));
    EXPECT_TRUE(d["speed_mbps"].is_null());
    // An unknown key is ignored and a missing optional one reads as unset, so writing the result
    // again gives the original text. Comparing dumps also compares the key order.
    d["extra_from_newer_build"] = 1;
    d.erase("speed_mbps");
    Result back = Result::from_dict(d);
    EXPECT_EQ(back.to_dict().dump(), r.to_dict().dump());
    EXPECT_EQ(back.as_node().protocol, "vless");
}

TEST(ResultDict, MissingRequiredFieldIsRefusedAndEmptyNodeIsOk) {
    // Only the endpoint is missing here; adding it below is enough for from_dict() to succeed.
    EXPECT_THROW(Result::from_dict(Json{{"key", "k"}, {"name", "n"}, {"protocol", "p"}}),
                 ArgumentError);
    Result r = Result::from_dict(
        Json{{"key", "k"}, {"name", "n"}, {"protocol", "vless"}, {"endpoint", "h:1"}});
    // Without a node there is nothing to judge, so a vless result is "ok", although a vless node
    // with an empty outbound is "none".
    EXPECT_EQ(r.protection(), "ok");
}

TEST(ResultDict, DamagedNodeFieldsReadAsEmptyInsteadOfThrowing) {
    // A hand-edited or damaged cache: wrong types and ports no socket can have.
    for (Json port : {Json(1e300), Json(-1), Json(65536), Json("443"), Json(443.0)}) {
        // Each field has a wrong type. Among the ports, "443" and 443.0 could be converted but are
        // refused like the rest, 65536 is one too many, and 1e300 would not fit an int.
        Json node = {{"protocol", 7},   {"server", Json::array({"h"})}, {"port", port},
                     {"name", nullptr}, {"outbound", "not a map"},      {"source", false}};
        Result r = Result::from_dict(Json{{"key", "k"},
                                          {"name", "n"},
                                          {"protocol", "vless"},
                                          {"endpoint", "h:1"},
                                          {"node", node}});
        Node n;
        ASSERT_NO_THROW(n = r.as_node()) << port;
        // 0 stands for an unusable port; the other damaged fields fall back to empty values.
        EXPECT_EQ(n.port, 0) << port;
        EXPECT_EQ(n.protocol, "");
        EXPECT_EQ(n.server, "");
        EXPECT_EQ(n.name, "");
        EXPECT_EQ(n.source, "");
        EXPECT_TRUE(n.outbound.empty());
        EXPECT_NO_THROW(r.protection());
    }
    // A port built in memory (signed) and one read back from the file (unsigned).
    Json good = make_node("vless", Json{{"type", "vless"}}).to_dict();
    // The highest valid port. The JSON library stores an int as signed but parses a positive
    // number as unsigned, so a check for just one of these kinds would lose the port of the other.
    good["port"] = 65535;
    for (const Json& node : {good, Json::parse(good.dump())}) {
        Result r = Result::from_dict(Json{{"key", "k"},
                                          {"name", "n"},
                                          {"protocol", "vless"},
                                          {"endpoint", "h:1"},
                                          {"node", node}});
        EXPECT_EQ(r.as_node().port, 65535);
    }
}

}  // namespace
}  // namespace larkway
