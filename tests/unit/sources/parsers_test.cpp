// Share links and subscription texts turned into nodes.
#include "sources/parsers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/logs.h"
#include "core/paths.h"
#include "https_env.h"
#include "share_link_cases.h"
#include "sources/parsers_text.h"
#include "temp_home.h"

namespace larkway::sources {
namespace {

std::string vmess_link(const std::string& json) {
    return "vmess://" + b64encode(json);
}

std::string dump(const Json& j) {
    return j.dump();
}

// ---- links that give a node ----

struct Good {
    const char* what;
    std::string link;
    std::string protocol;
    std::string name;
    std::string outbound;  // JSON text, keys in the order the parser must write them
};

// Cases show up in test listings by what they check, not as a dump of their bytes.
void PrintTo(const Good& c, std::ostream* os) {
    *os << c.what;
}

class GoodLinks : public testing::TestWithParam<Good> {};

TEST_P(GoodLinks, GiveTheExactOutbound) {
    const Good& c = GetParam();
    auto node = parse_uri(c.link, "https://list.example/sub.txt");
    ASSERT_TRUE(node.has_value()) << c.link;
    EXPECT_EQ(node->protocol, c.protocol);
    EXPECT_EQ(node->name, c.name);
    EXPECT_EQ(dump(node->outbound), dump(Json::parse(c.outbound)));
    EXPECT_EQ(node->server, node->outbound["server"].get<std::string>());
    EXPECT_EQ(node->port, node->outbound["server_port"].get<int>());
    EXPECT_EQ(node->source, "https://list.example/sub.txt");
    EXPECT_EQ(node->key().size(), 16u);  // the outbound serialises canonically
}

const Good GOOD[] = {
    {"vless reality without fp gets chrome after the reality block",
     "vless://0b1c-uuid@Example.COM:443?security=reality&pbk=KEY&sid=ab&sni=sni.com&type=grpc&"
     "serviceName=svc&flow=xtls-rprx-vision#My%20node",
     "vless", "My node",
     R"({"type":"vless","server":"example.com","server_port":443,"uuid":"0b1c-uuid",
         "flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"sni.com","insecure":false,
         "reality":{"enabled":true,"public_key":"KEY","short_id":"ab"},
         "utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"grpc","service_name":"svc"}})"},
    {"reality keeps its own fingerprint; empty sid",
     "VLESS://u@h.com:8443?security=REALITY&fp=firefox&insecure=1&pbk=K", "vless", "h.com:8443",
     R"({"type":"vless","server":"h.com","server_port":8443,"uuid":"u",
         "tls":{"enabled":true,"server_name":"h.com","insecure":true,
         "utls":{"enabled":true,"fingerprint":"firefox"},
         "reality":{"enabled":true,"public_key":"K","short_id":""}}})"},
    {"ws with early data, path decoded twice, host parameter as server name",
     "vless://u@1.2.3.4:80?type=ws&host=cdn.example&path=%252Fws%253Fed%253D1&ed=2048&"
     "security=tls&alpn=h2,,http/1.1&allowInsecure=true",
     "vless", "1.2.3.4:80",
     R"({"type":"vless","server":"1.2.3.4","server_port":80,"uuid":"u",
         "tls":{"enabled":true,"server_name":"cdn.example","insecure":true,"alpn":["h2","http/1.1"]},
         "transport":{"type":"ws","path":"/ws?ed=1","headers":{"Host":"cdn.example"},
         "max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}})"},
    {"an empty sni counts as absent; xtls is tls; websocket alias; + in a value is a space",
     "vless://u@h:1?sni=&host=front.example&security=xtls&type=websocket&path=/a+b%2Bc", "vless",
     "h:1",
     R"({"type":"vless","server":"h","server_port":1,"uuid":"u",
         "tls":{"enabled":true,"server_name":"front.example","insecure":false},
         "transport":{"type":"ws","path":"/a b+c","headers":{"Host":"front.example"}}})"},
    {"the whole user part is the uuid; unknown security gives no tls; tcp gives no transport",
     "vless://u:extra%40x@h:2?security=none&type=tcp&flow=", "vless", "h:2",
     R"({"type":"vless","server":"h","server_port":2,"uuid":"u:extra@x"})"},
    {"h2 transport with host array; grpc path fallback appears in other cases",
     "vless://u@h:3?type=h2&path=/p&security=tls&sni=s", "vless", "h:3",
     R"({"type":"vless","server":"h","server_port":3,"uuid":"u",
         "tls":{"enabled":true,"server_name":"s","insecure":false},
         "transport":{"type":"http","host":["h"],"path":"/p"}})"},
    {"httpupgrade and a tab inside the link", "vless://u@h:4?type=httpupgrade&host=x\t.y", "vless",
     "h:4",
     R"({"type":"vless","server":"h","server_port":4,"uuid":"u",
         "transport":{"type":"httpupgrade","host":"x.y","path":"/"}})"},
    {"grpc with neither serviceName nor path", "vless://u@h:5?type=grpc", "vless", "h:5",
     R"({"type":"vless","server":"h","server_port":5,"uuid":"u",
         "transport":{"type":"grpc","service_name":""}})"},
    {"grpc from the path with slashes stripped", "vless://u@h:6?type=grpc&path=%2F%2Fsvc/x/",
     "vless", "h:6",
     R"({"type":"vless","server":"h","server_port":6,"uuid":"u",
         "transport":{"type":"grpc","service_name":"svc/x"}})"},
    {"bracketed IPv6 host, path before the query ignored, first value wins",
     "vless://u@[2001:DB8::1]:443/some/path?security=tls&security=none#%D0%98%D0%BC%D1%8F", "vless",
     "\xD0\x98\xD0\xBC\xD1\x8F",
     R"({"type":"vless","server":"2001:db8::1","server_port":443,"uuid":"u",
         "tls":{"enabled":true,"server_name":"2001:db8::1","insecure":false}})"},
    {"trojan without security gets tls; a password with a colon stays whole",
     "trojan://pa:ss%40word@T.example:443?host=h.example", "trojan", "t.example:443",
     R"({"type":"trojan","server":"t.example","server_port":443,"password":"pa:ss@word",
         "tls":{"enabled":true,"server_name":"h.example","insecure":false}})"},
    {"trojan with security none has no tls", "trojan://pw@t:443?security=none&type=ws", "trojan",
     "t:443",
     R"({"type":"trojan","server":"t","server_port":443,"password":"pw",
         "transport":{"type":"ws","path":"/","headers":{"Host":"t"}}})"},
    {"hysteria2 sends user:password whole; obfs; insecure flag",
     "hysteria2://user:pass@hy.example:8443?sni=s.example&insecure=1&obfs=salamander&"
     "obfs-password=ob&auth=ignored#hy",
     "hysteria2", "hy",
     R"({"type":"hysteria2","server":"hy.example","server_port":8443,"password":"user:pass",
         "tls":{"enabled":true,"server_name":"s.example","insecure":true},
         "obfs":{"type":"salamander","password":"ob"}})"},
    {"hy2 takes auth when there is no user part", "HY2://hy.example:443?auth=secret&alpn=h3",
     "hysteria2", "hy.example:443",
     R"({"type":"hysteria2","server":"hy.example","server_port":443,"password":"secret",
         "tls":{"enabled":true,"server_name":"hy.example","insecure":false}})"},
    {"hy2 with neither user part nor auth has an empty password", "hy2://[2001:DB8::1]:443",
     "hysteria2", "2001:db8::1:443",
     R"({"type":"hysteria2","server":"2001:db8::1","server_port":443,"password":"",
         "tls":{"enabled":true,"server_name":"2001:db8::1","insecure":false}})"},
    {"ss SIP002 with a base64 user part",
     "ss://" + b64encode("aes-256-gcm:p:w@d") + "@1.2.3.4:8388#ss%20node", "shadowsocks", "ss node",
     R"({"type":"shadowsocks","server":"1.2.3.4","server_port":8388,"method":"aes-256-gcm",
         "password":"p:w@d"})"},
    {"ss with a plain user part, case kept in the host, other query ignored",
     "ss://aes-128-gcm:pwd@Host.Example:8388?group=x", "shadowsocks", "Host.Example:8388",
     R"({"type":"shadowsocks","server":"Host.Example","server_port":8388,"method":"aes-128-gcm",
         "password":"pwd"})"},
    {"ss in the old whole-base64 form splits at the last @ and strips brackets",
     "ss://" + b64encode("chacha20-ietf-poly1305:pa@ss@[2001:db8::5]:8388", true, false) + "#old",
     "shadowsocks", "old",
     R"({"type":"shadowsocks","server":"2001:db8::5","server_port":8388,
         "method":"chacha20-ietf-poly1305","password":"pa@ss"})"},
    {"ss port above 65535 is kept", "ss://" + b64encode("aes-256-gcm:x") + "@h:70000",
     "shadowsocks", "h:70000",
     R"({"type":"shadowsocks","server":"h","server_port":70000,"method":"aes-256-gcm",
         "password":"x"})"},
    {"vmess with every field",
     vmess_link(R"({"v":"2","ps":"имя","add":" v.example ","port":"443","id":" id-1 ","aid":"2",
         "scy":"aes-128-gcm","net":"ws","type":"none","host":"h.example","path":"/p%2Fq",
         "tls":"tls","sni":"sni.example","alpn":"h2","fp":"chrome"})"),
     "vmess", "имя",
     R"({"type":"vmess","server":"v.example","server_port":443,"uuid":"id-1",
         "security":"aes-128-gcm","alter_id":2,
         "tls":{"enabled":true,"server_name":"sni.example","insecure":false,"alpn":["h2"],
         "utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"ws","path":"/p/q","headers":{"Host":"h.example"}}})"},
    {"vmess with empty tls and null net gets no blocks; empty ps names it by server",
     vmess_link(R"({"ps":"","add":"1.1.1.1","port":8080,"id":"x","aid":"","scy":"","tls":"",
         "net":null})"),
     "vmess", "1.1.1.1:8080",
     R"({"type":"vmess","server":"1.1.1.1","server_port":8080,"uuid":"x","security":"auto",
         "alter_id":0})"},
    {"vmess port with a fraction, numeric id, alpn array, grpc from the path",
     vmess_link(R"({"add":"g","port":443.9,"id":12345,"aid":0,"net":"grpc","path":"/svc/",
         "tls":"TLS","alpn":["h2","http/1.1"]})"),
     "vmess", "g:443",
     R"({"type":"vmess","server":"g","server_port":443,"uuid":"12345","security":"auto",
         "alter_id":0,"tls":{"enabled":true,"server_name":"g","insecure":false,
         "alpn":["h2","http/1.1"]},"transport":{"type":"grpc","service_name":"svc"}})"},
    {"vmess with a byte-order mark before the JSON",
     "vmess://" + b64encode("\xEF\xBB\xBF"
                            R"({"add":"r","port":1,"id":"i","tls":"tls"})",
                            true, false),
     "vmess", "r:1",
     R"({"type":"vmess","server":"r","server_port":1,"uuid":"i","security":"auto","alter_id":0,
         "tls":{"enabled":true,"server_name":"r","insecure":false}})"},
    // Shapes seen in real public lists.
    {"vmess followed by a decoration after a blank",
     vmess_link(R"({"v":"2","ps":"","add":"vm.example","port":"443","id":"u-1","net":"ws",)"
                R"("path":"/v","host":"","tls":""})") +
         " \xF0\x9F\x94\x92",
     "vmess", "vm.example:443",
     R"({"type":"vmess","server":"vm.example","server_port":443,"uuid":"u-1","security":"auto",
         "alter_id":0,"transport":{"type":"ws","path":"/v","headers":{"Host":"vm.example"}}})"},
    {"vmess unpadded with a label, named by the label when the JSON has no name",
     "vmess://" + b64encode(R"({"add":"vm.example","port":8080,"id":"u-2"})", false, false) +
         "#%F0%9F%87%A9%F0%9F%87%AA%20Berlin",
     "vmess", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Berlin",
     R"({"type":"vmess","server":"vm.example","server_port":8080,"uuid":"u-2","security":"auto",
         "alter_id":0})"},
    {"HTML-escaped separators between parameters",
     "vless://u-3@re.example:443?security=reality&amp;pbk=KEY-3&amp;sni=sni.example&amp;fp=qq&amp;"
     "type=tcp#r",
     "vless", "r",
     R"({"type":"vless","server":"re.example","server_port":443,"uuid":"u-3",
         "tls":{"enabled":true,"server_name":"sni.example","insecure":false,
         "utls":{"enabled":true,"fingerprint":"qq"},
         "reality":{"enabled":true,"public_key":"KEY-3","short_id":""}}})"},
    {"alpn items padded by a plus are trimmed; type raw is plain TCP",
     "trojan://pw@t.example:443?security=tls&alpn=h2,+http/1.1&type=raw#t", "trojan", "t",
     R"({"type":"trojan","server":"t.example","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"t.example","insecure":false,
         "alpn":["h2","http/1.1"]}})"},
};

INSTANTIATE_TEST_SUITE_P(Parsers, GoodLinks, testing::ValuesIn(GOOD));

// ---- links that are skipped ----

struct Bad {
    const char* what;
    std::string link;
};

void PrintTo(const Bad& c, std::ostream* os) {
    *os << c.what;
}

class BadLinks : public testing::TestWithParam<Bad> {};

TEST_P(BadLinks, AreSkippedWithoutThrowing) {
    const Bad& c = GetParam();
    std::optional<Node> node;
    EXPECT_NO_THROW(node = parse_uri(c.link));
    EXPECT_FALSE(node.has_value()) << c.link << " -> " << (node ? dump(node->outbound) : "");
}

const Bad BAD[] = {
    {"vless empty user name", "vless://:pw@h:443"},
    {"vless no user part", "vless://h:443"},
    {"vless no port", "vless://u@h"},
    {"vless empty port", "vless://u@h:"},
    {"vless port 0", "vless://u@h:0"},
    {"vless port above 65535", "vless://u@h:65536"},
    {"vless huge port", "vless://u@h:99999999999999999999999"},
    {"vless signed port", "vless://u@h:+443"},
    {"vless port with letters", "vless://u@h:44a3"},
    {"vless no host", "vless://u@:443"},
    {"vless unbalanced bracket", "vless://u@[::1:443"},
    {"vless bracket in the user part", "vless://u[@h:443"},
    {"vless bracketed host not IPv6", "vless://u@[example.com]:443"},
    {"vless bracketed IPv4", "vless://u@[1.2.3.4]:443"},
    {"vless NUL inside the brackets", std::string("vless://u@[::1\0x]:443", 21)},
    {"vless ed not an integer", "vless://u@h:443?type=ws&ed=abc"},
    {"vless invalid UTF-8 in the host", "vless://u@h\xFF:443"},
    {"trojan empty password", "trojan://@h:443"},
    {"hysteria2 port 0", "hy2://pw@h:0"},
    {"hysteria2 no host", "hysteria2://pw@:443"},
    {"vmess not base64", "vmess://a"},
    {"vmess not JSON", "vmess://" + b64encode("not json")},
    {"vmess JSON not an object", vmess_link("[1,2]")},
    {"vmess without add", vmess_link(R"({"add":" ","port":1,"id":"i"})")},
    {"vmess without port", vmess_link(R"({"add":"a","id":"i"})")},
    {"vmess port zero", vmess_link(R"({"add":"a","port":"0","id":"i"})")},
    {"vmess port text not a number", vmess_link(R"({"add":"a","port":"44x","id":"i"})")},
    {"vmess port text with a fraction", vmess_link(R"({"add":"a","port":"443.0","id":"i"})")},
    {"vmess port beyond any port", vmess_link(R"({"add":"a","port":1e12,"id":"i"})")},
    {"vmess without id", vmess_link(R"({"add":"a","port":1})")},
    {"vmess aid not a number", vmess_link(R"({"add":"a","port":1,"id":"i","aid":"x"})")},
    {"vmess lone surrogate", vmess_link(R"({"add":"a","port":1,"id":"i","ps":"\ud800"})")},
    {"vmess invalid UTF-8 in the JSON", vmess_link("{\"add\":\"a\xFF\",\"port\":1,\"id\":\"i\"}")},
    {"vmess deep nesting", vmess_link(std::string(100000, '[') + std::string(100000, ']'))},
    {"vmess field nested 50,000 deep",
     vmess_link(R"({"add":"a","port":1,"id":"i","ps":)" + std::string(50000, '[') +
                std::string(50000, ']') + "}")},
    {"vmess server with NUL", vmess_link(R"({"add":"a\u0000b","port":1,"id":"i"})")},
    {"trojan server with ESC", "trojan://pw@ho\x1bst:443"},
    {"vless server with a C1 control", "vless://u@ho\xc2\x9bst:443"},
    {"ss server with BEL", "ss://" + b64encode("aes-256-gcm:x") + "@h\x07:1"},
    {"ss slash inside the port", "ss://" + b64encode("aes-256-gcm:x") + "@h:83/88#x"},
    {"ss no colon in the user part", "ss://" + b64encode("aes-256-gcm") + "@h:1"},
    {"ss empty password", "ss://" + b64encode("aes-256-gcm:") + "@h:1"},
    {"ss empty host", "ss://" + b64encode("aes-256-gcm:x") + "@[]:1"},
    {"ss no port", "ss://" + b64encode("aes-256-gcm:x") + "@h"},
    {"ss port beyond an int", "ss://" + b64encode("aes-256-gcm:x") + "@h:99999999999"},
    {"ss old form not base64", "ss://%%%"},
    {"ss old form without @", "ss://" + b64encode("aes-256-gcm:x")},
    // Nodes that can never work.
    {"transport the engine lacks: xhttp",
     "vless://u@x.example:443?security=tls&type=xhttp&path=%2Fx&mode=auto#x"},
    {"unknown transport kcp", "vless://u@x.example:443?type=kcp#k"},
    {"vmess with the transport xhttp",
     vmess_link(R"({"add":"a","port":1,"id":"i","net":"xhttp"})")},
    {"REALITY without a public key", "vless://u@r.example:443?security=reality&sni=s.example#r"},
    {"REALITY with an empty public key", "vless://u@r.example:443?security=reality&pbk=&sid=1"},
    {"vmess REALITY, which never carries a key",
     vmess_link(R"({"add":"r","port":1,"id":"i","tls":"reality"})")},
    // Servers in the user's own computer or network.
    {"loopback placeholder", "vless://u@127.0.0.1:1080?security=tls#LATEST-UPDATE"},
    {"private 10/8", "trojan://pw@10.1.2.3:443"},
    {"private 172.16/12", "trojan://pw@172.20.0.1:443"},
    {"private 192.168/16", "ss://" + b64encode("aes-256-gcm:x") + "@192.168.1.1:8388"},
    {"link-local", "hy2://pw@169.254.169.254:443"},
    {"unspecified", "trojan://pw@0.0.0.0:443"},
    {"multicast", "trojan://pw@224.0.0.251:443"},
    {"IPv6 loopback", "vless://u@[::1]:443"},
    {"IPv6 link-local", "vless://u@[fe80::1]:443"},
    {"IPv6 unique local", "hysteria2://pw@[fd12:3456::1]:443"},
    {"IPv4 loopback written as IPv6", "vless://u@[::ffff:127.0.0.1]:443"},
    {"localhost by name", "trojan://pw@LocalHost:443"},
    {"vmess at a private address", vmess_link(R"({"add":"192.168.0.10","port":80,"id":"i"})")},
    {"other scheme tuic", "tuic://u:p@h:443"},
    {"other scheme wireguard", "wireguard://key@h:51820"},
    {"plain proxy", "socks5://h:1080"},
    {"no scheme", "just some text"},
    {"scheme only", "vless://"},
    {"empty", ""},
};

INSTANTIATE_TEST_SUITE_P(Parsers, BadLinks, testing::ValuesIn(BAD));

// The test support's simulated nodes live on loopback: only the endpoints record's test
// addresses let a node point there, and only those addresses.
TEST(ParseUri, LocalServersPassOnlyWhenTheTestAddressesNameThem) {
    test::TempHome home;
    logs::setup(logs::Level::Debug);
    EXPECT_FALSE(parse_uri("trojan://pw@127.0.0.5:443#sim").has_value());
    test::set_endpoints(Json{{"test_addresses", Json::array({"127.0.0.0/8", "::1"})}});
    EXPECT_TRUE(parse_uri("trojan://pw@127.0.0.5:443#sim").has_value());
    EXPECT_TRUE(parse_uri("trojan://pw@[::1]:443#sim").has_value());
    EXPECT_FALSE(parse_uri("trojan://pw@192.168.1.1:443#router").has_value());
    EXPECT_FALSE(parse_uri("trojan://pw@localhost:443").has_value());
    test::set_endpoints(Json{{"test_addresses", Json::array()}});
    logs::reset_for_tests();
    std::ifstream in(paths::log_file());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("адрес в локальной сети: 192.168.1.1"), std::string::npos)
        << text.str();
}

TEST(ParseUri, PlainUserPartIsNeverReadAsBase64) {
    // "aes-256-gcm:password1" is valid base64 once the lenient decoding skips its ":"; read
    // so it would be garbage. The ":" marks the text form.
    ASSERT_TRUE(b64decode_lenient("aes-256-gcm:password1").has_value());
    for (std::string user : {"aes-256-gcm:password1", "aes-256-gcm:password"}) {
        auto node = parse_uri("ss://" + user + "@h.example:1");
        ASSERT_TRUE(node.has_value()) << user;
        EXPECT_EQ(node->outbound["password"], user.substr(12));
    }
    // SIP002's slash between the port and the label.
    auto node = parse_uri("ss://" + b64encode("aes-256-gcm:x") + "@h.example:8388/#x");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->port, 8388);
    EXPECT_EQ(node->name, "x");
}

// Random keys and passwords in every form a list may write them come back byte for byte: the
// 2022 methods take a base64 key as "method:key", the others also base64 of
// "method:password", padded or not, in either alphabet.
std::string percent_encode(const std::string& text, bool all) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain && !all) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TEST(ParseUri, ShadowsocksKeysOfEveryMethodRoundTripExactly) {
    std::mt19937 random(20261231);
    auto bytes = [&](std::size_t n) {
        std::string out(n, '\0');
        for (char& c : out) c = static_cast<char>(random() & 0xFF);
        return out;
    };
    const std::pair<const char*, std::size_t> keyed[] = {{"2022-blake3-aes-128-gcm", 16},
                                                         {"2022-blake3-aes-256-gcm", 32},
                                                         {"2022-blake3-chacha20-poly1305", 32}};
    int checked = 0;
    for (auto [method, size] : keyed) {
        for (int i = 0; i < 300; ++i) {
            const std::string key = b64encode(bytes(size));
            const std::string m = method;
            for (const std::string& user : {m + ":" + percent_encode(key, false), m + ":" + key,
                                            m + "%3A" + percent_encode(key, true)}) {
                auto node = parse_uri("ss://" + user + "@ss.example:8388#k");
                ASSERT_TRUE(node.has_value()) << user;
                ASSERT_EQ(node->outbound["method"], method) << user;
                ASSERT_EQ(node->outbound["password"], key) << user;
                ++checked;
            }
        }
    }
    const std::string printable = "ABCXYZabcxyz0189 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\xD0\x96";
    for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        for (int i = 0; i < 300; ++i) {
            std::string password;
            const std::size_t length = 1 + random() % 40;
            while (password.size() < length) {
                std::size_t at = random() % printable.size();
                // The two bytes of the Cyrillic letter go together.
                if (printable[at] == '\xD0' || printable[at] == '\x96')
                    password += "\xD0\x96";
                else
                    password += printable[at];
            }
            const std::string user = std::string(method) + ":" + password;
            for (const std::string& form :
                 {b64encode(user, true, false), b64encode(user),
                  percent_encode(b64encode(user), true),
                  std::string(method) + ":" + percent_encode(password, false)}) {
                auto node = parse_uri("ss://" + form + "@ss.example:8388");
                ASSERT_TRUE(node.has_value()) << form;
                ASSERT_EQ(node->outbound["method"], method) << form;
                ASSERT_EQ(node->outbound["password"], password) << form;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 3 * 300 * 3 + 3 * 300 * 4);
}

// The links the real engine's check also reads (tests/real_engine/share_links_test.cpp).
TEST(ParseUri, ShareLinkTableGivesTheExactOutbounds) {
    for (const auto& c : test::share_link_cases()) {
        auto node = parse_uri(c.link);
        ASSERT_TRUE(node.has_value()) << c.what << ": " << c.link;
        EXPECT_EQ(dump(node->outbound), dump(Json::parse(c.outbound))) << c.what;
        EXPECT_EQ(node->port, node->outbound["server_port"].get<int>()) << c.what;
    }
    for (const auto& [what, link] : test::refused_link_cases()) {
        LinkOutcome outcome = parse_link(link);
        EXPECT_FALSE(outcome.node.has_value()) << what << ": " << dump(outcome.node->outbound);
        EXPECT_FALSE(outcome.why.empty()) << what;
    }
}

TEST(ParseUri, PinnedInsecureHysteriaIsUnverified) {
    auto pinned = parse_uri("hy2://pw@hy.example:443?insecure=1&pinSHA256=" + std::string(64, 'a'));
    ASSERT_TRUE(pinned.has_value());
    EXPECT_EQ(pinned->protection(), PROTECTION_UNVERIFIED);
    // A pin without "insecure" leaves the usual verification on.
    auto verified = parse_uri("hy2://pw@hy.example:443?pinSHA256=" + std::string(64, 'a'));
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->protection(), PROTECTION_OK);
}

// Why a link gives no node: one reason per cause, the link's own detail after ": ".
TEST(ParseLink, NamesWhyALinkGivesNoNode) {
    struct Case {
        std::string link, why;
    };
    const Case cases[] = {
        {"vless://u@h.example:0", "нет порта"},
        {"vless://u@h.example:44a3", "порт не число: 44a3"},
        {"vless://u@h.example:443?type=kcp", "транспорт не поддерживается: kcp"},
        {"vless://u@h.example:443?type=XHTTP", "транспорт не поддерживается: xhttp"},
        {"tuic://u:p@h.example:443", "схема не поддерживается: tuic"},
        {"just text", "нет \"://\""},
        {"ss://YWVzLTEyOC1nY206dGVzdA@h.example:1?plugin=kcptun%3Bkey%3Dx",
         "плагин не поддерживается: kcptun"},
        {"vmess://" + b64encode("[1]"), "JSON не объект"},
    };
    for (const auto& c : cases) {
        LinkOutcome outcome = parse_link(c.link);
        EXPECT_FALSE(outcome.node.has_value()) << c.link;
        EXPECT_EQ(outcome.why, c.why) << c.link;
    }
    LinkOutcome good = parse_link("trojan://pw@t.example:443", "https://src");
    ASSERT_TRUE(good.node.has_value());
    EXPECT_EQ(good.node->source, "https://src");
    EXPECT_TRUE(good.why.empty());
}

TEST(ParseUri, SkippedLinkWritesOneDebugLine) {
    test::TempHome home;
    logs::setup(logs::Level::Debug);
    std::string link = "vless://" + std::string(80, 'u') + "@h:0";
    EXPECT_FALSE(parse_uri("  " + link + "  ").has_value());
    logs::reset_for_tests();
    std::ifstream in(paths::log_file());
    std::stringstream text;
    text << in.rdbuf();
    std::string want = "DEBUG   larkway.parsers не разобрал " + link.substr(0, 60) + ": ";
    EXPECT_NE(text.str().find(want), std::string::npos) << text.str();
}

// 160,000 parameters: one pass over the query, the first value of a repeated name kept.
TEST(ParseUri, LinkWithVeryManyParametersParses) {
    std::string link = "vless://u@h:443?security=tls&sni=first.example";
    for (int i = 0; i < 160000; ++i) link += "&p" + std::to_string(i) + "=v&sni=later.example";
    auto node = parse_uri(link);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->outbound["tls"]["server_name"], "first.example");
}

TEST(ParseUri, KeyIgnoresNameAndSource) {
    auto a = parse_uri("trojan://pw@t:443#first", "https://a");
    auto b = parse_uri("trojan://pw@t:443#%D0%B2%D1%82%D0%BE%D1%80%D0%BE%D0%B9", "https://b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->key(), b->key());
    auto c = parse_uri("trojan://pw@t:443?sni=other#first");
    ASSERT_TRUE(c);
    EXPECT_NE(a->key(), c->key());
}

// The tallies of several lists add up by reason, details kept once each.
TEST(SkippedLinks, MergesByReasonAndSortsByCount) {
    SkippedLinks a, b;
    a.add("нет порта");
    a.add("транспорт не поддерживается: kcp");
    b.add("транспорт не поддерживается: kcp");
    b.add("транспорт не поддерживается: xhttp");
    b.add("схема не поддерживается: tuic");
    a.merge(b);
    EXPECT_EQ(a.total(), 5u);
    auto reasons = a.by_count();
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons[0].reason, "транспорт не поддерживается");
    EXPECT_EQ(reasons[0].count, 3u);
    EXPECT_EQ(reasons[0].details, (std::vector<std::string>{"kcp", "xhttp"}));
    EXPECT_EQ(reasons[1].reason, "нет порта");  // equal counts keep their first appearance
    EXPECT_TRUE(reasons[1].details.empty());
    EXPECT_EQ(reasons[2].reason, "схема не поддерживается");
    // parse_blob counts only lines that hold a link.
    SkippedLinks c;
    auto nodes = parse_blob("=====\nvless://u@h.example\ntrojan://pw@t.example:443\n", "", &c);
    EXPECT_EQ(nodes.size(), 1u);
    EXPECT_EQ(c.total(), 1u);
}

// ---- subscription texts ----

const std::vector<std::string> LIST = {
    "vless://u@v.example:443?security=tls&type=ws&path=%2Fws#v",
    "trojan://pw@t.example:443#t",
    "ss://" + b64encode("aes-256-gcm:x") + "@s.example:8388#s",
    "hy2://pw@h.example:443#h",
    vmess_link(R"({"ps":"m","add":"m.example","port":443,"id":"i"})"),
};

std::string join(const std::vector<std::string>& lines, const std::string& sep) {
    std::string out;
    for (const auto& l : lines) out += l + sep;
    return out;
}

std::vector<std::string> keys(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.key() + " " + n.name);
    return out;
}

TEST(ParseBlob, PlainStandardAndUrlSafeBase64GiveTheSameNodes) {
    std::string plain = join(LIST, "\n");
    auto want = keys(parse_blob(plain));
    ASSERT_EQ(want.size(), LIST.size());
    EXPECT_EQ(keys(parse_blob(b64encode(plain))), want);
    EXPECT_EQ(keys(parse_blob(b64encode(plain, true, false))), want);
    EXPECT_EQ(keys(parse_blob("\xEF\xBB\xBF" + plain)), want);  // byte-order mark dropped
    EXPECT_EQ(keys(parse_blob("\xEF\xBB\xBF" + b64encode(plain))), want);
    EXPECT_EQ(keys(parse_blob(b64encode("\xEF\xBB\xBF" + plain))), want);
}

TEST(ParseBlob, SetsSourceAndKeepsOrderAndDuplicates) {
    auto nodes = parse_blob(LIST[1] + "\n" + LIST[0] + "\n" + LIST[1], "https://src");
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].protocol, "trojan");
    EXPECT_EQ(nodes[1].protocol, "vless");
    EXPECT_EQ(nodes[0].key(), nodes[2].key());
    for (const auto& n : nodes) EXPECT_EQ(n.source, "https://src");
}

TEST(ParseBlob, SplitsAtEveryLineBreakAndSkipsCommentsAndOtherSchemes) {
    std::string text = "# comment\r\n" + LIST[0] + "\r" + LIST[1] + "\v" + LIST[2] + "\f" +
                       "   # indented comment\x1c" + LIST[3] + "\xE2\x80\xA8" + LIST[4] +
                       "\xC2\x85\t\t\n\n" + "tuic://u:p@h:1\x1d" + "wireguard://k@h:1\x1e" +
                       "http://proxy:8080\xE2\x80\xA9" + "  " + LIST[0] + "  ";
    auto nodes = parse_blob(text);
    ASSERT_EQ(nodes.size(), 6u);
    EXPECT_EQ(blob_lines(text).size(), 9u);  // comments and empty lines are no candidates
}

TEST(ParseBlob, LinkWithinTheFirst2048CharactersMeansPlainText) {
    // 2000 characters of comment, then a link: read line by line.
    std::string text = "#" + std::string(1990, 'A') + "\n" + LIST[1];
    EXPECT_EQ(parse_blob(text).size(), 1u);
}

TEST(ParseBlob, LongCommentBeforeTheFirstLinkTriesBase64First) {
    // Non-ASCII in the comment: base64 fails at once, so the text is read line by line.
    std::string cyr = "#";
    for (int i = 0; i < 2100; ++i) cyr += "\xD0\x96";
    EXPECT_EQ(parse_blob(cyr + "\n" + LIST[1]).size(), 1u);
    // An ASCII comment that happens to decode: the garbage replaces the text, no nodes.
    std::string text;
    for (int pad = 0; pad < 4; ++pad) {
        text = "#" + std::string(2100 + pad, 'A') + "\n" + LIST[1];
        if (b64decode_lenient(text)) break;
    }
    ASSERT_TRUE(b64decode_lenient(text).has_value());
    EXPECT_TRUE(parse_blob(text).empty());
}

TEST(ParseBlob, WrappedBase64WithoutPaddingDependsOnTheLengthRule) {
    // Unpadded base64 whose data ends in a group of three needs one "=": a line break
    // that makes the length a multiple of four leaves the group open and nothing decodes.
    std::string plain = join(LIST, "\n");
    std::string b64;
    for (int extra = 0; extra < 3; ++extra) {
        b64 = b64encode(plain + std::string(extra, '\n'), false, false);
        if (b64.size() % 4 == 3) break;
    }
    ASSERT_EQ(b64.size() % 4, 3u);
    std::string one_break = b64.substr(0, 40) + "\n" + b64.substr(40);
    EXPECT_TRUE(parse_blob(one_break).empty());
    std::string two_breaks = b64.substr(0, 40) + "\n" + b64.substr(40, 40) + "\n" + b64.substr(80);
    EXPECT_EQ(parse_blob(two_breaks).size(), LIST.size());
}

TEST(ParseBlob, DecodedBytesThatAreNotUtf8AreRepaired) {
    std::string plain = "#\xFF\xFE junk\n" + LIST[0] + "\n" + LIST[1] + "\xC3";
    auto nodes = parse_blob(b64encode(plain));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].name, "t\xEF\xBF\xBD");
}

TEST(ParseBlob, GarbageGivesNothing) {
    for (std::string text : {std::string(), std::string("   \n\t "), std::string("hello world"),
                             std::string("\xFF\xFE\x00\x01", 4), std::string("%%%%")})
        EXPECT_TRUE(parse_blob(text).empty()) << text;
}

}  // namespace
}  // namespace larkway::sources
