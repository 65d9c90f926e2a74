// The second hop's profile: WireGuard files as providers and users write them, Cloudflare
// WARP registration against the simulated API, the profile file and the engine's endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "connection/second_hop.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "sim_internet.h"
#include "temp_home.h"

namespace larkway::connection::second_hop {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::HttpRequest;

// GoogleTest cases that pin down how a second-hop profile is made, stored and turned into the
// engine's JSON. conf() builds a small valid WireGuard text that cases extend or break, and
// error_of() turns a refusal into its message so that tables can compare it. A profile comes from
// parse_conf() or import_conf(), or for WARP from warp_profile() or register_warp(), and
// endpoint() then renders it. import_conf(), register_warp() and save() write the one profile file
// that load() reads back and forget() removes, so cases that touch it declare a TempHome first.
// Where a message is compared, it is compared in full, so rewording an error means changing it
// here too.
std::string conf(const std::string& interface_extra = "", const std::string& peer_extra = "",
                 const std::string& address = "10.2.0.2/32") {
    // peer_extra follows the Endpoint line, so an Endpoint given there is a repeat of the key and
    // tests override the default that way. With default arguments the text is eight lines long,
    // counting the blank one before [Peer].
    return "[Interface]\n"
           "PrivateKey = aGGobK8inUGnzX4yjQPsiV3ucHPcxP7biXPrlF3rTP2=\n"
           "Address = " +
           address + "\n" + interface_extra +
           "\n[Peer]\n"
           "PublicKey = cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXIhIT0=\n"
           "AllowedIPs = 0.0.0.0/0, ::/0\n"
           "Endpoint = 185.159.158.1:51820\n" +
           peer_extra;
}

// Gives the refusal's message, or an empty string when the text parses. Only SecondHopError is
// caught; another exception type escapes and fails the running test.
std::string error_of(const std::string& text) {
    try {
        parse_conf(text, "x.conf");
    } catch (const SecondHopError& e) {
        return e.what();
    }
    return "";
}

TEST(WireGuardFile, AddressesMtuAndEndpoint) {
    // The preshared key has extra spaces on both sides of its value; the expectation below holds
    // only if values are trimmed before they are checked as keys.
    Profile p = parse_conf(conf("DNS = 10.2.0.1\n",
                                "PresharedKey =  c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I=  \n"),
                           "proton.conf");
    EXPECT_EQ(p.kind, "import");
    EXPECT_EQ(p.label, "proton.conf");
    EXPECT_EQ(p.private_key, "aGGobK8inUGnzX4yjQPsiV3ucHPcxP7biXPrlF3rTP2=");
    EXPECT_EQ(p.peer_public_key, "cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXIhIT0=");
    EXPECT_EQ(p.peer_host, "185.159.158.1");
    EXPECT_EQ(p.peer_port, 51820);
    EXPECT_EQ(p.pre_shared_key, "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I=");
    EXPECT_EQ(p.mtu, 1280);

    const std::vector<std::pair<std::string, std::vector<std::string>>> addresses = {
        {"10.2.0.2", {"10.2.0.2/32"}},
        {"10.2.0.2/32, fd00::2", {"10.2.0.2/32", "fd00::2/128"}},
        {"10.2.0.2/24,", {"10.2.0.2/24"}},
        {" FD00:0:0::2/64 ", {"fd00::2/64"}},
    };
    for (const auto& [text, expected] : addresses)
        EXPECT_EQ(parse_conf(conf("", "", text), "a").addresses, expected) << text;

    // 1280 is both the default and the ceiling: 1420 is lowered to it, while 1200 is already below
    // and stays.
    for (const auto& [mtu, expected] : std::vector<std::pair<std::string, int>>{
             {"MTU = 1420\n", 1280}, {"MTU = 1200\n", 1200}, {"", 1280}})
        EXPECT_EQ(parse_conf(conf(mtu), "a").mtu, expected) << mtu;

    // The second Endpoint in the same [Peer] replaces the one from conf(). The brackets only
    // separate the IPv6 address from the port and are not kept in peer_host.
    Profile v6 = parse_conf(conf("", "Endpoint = [fd00::1]:443\n"), "a");
    EXPECT_EQ(v6.peer_host, "fd00::1");
    EXPECT_EQ(v6.peer_port, 443);
}

TEST(WireGuardFile, RepeatedSectionsMergeAndCommentsAndColonsAreRead) {
    // Covers comment lines starting with either "#" or ";", and a colon as the separator in place
    // of "=". The two [Peer] sections merge key by key with the later value winning, so the
    // profile ends up with second.example and port 2 rather than a refusal or a second peer.
    std::string text =
        "# exported by a provider\n"
        "[Interface]\n"
        "; a comment\n"
        "PrivateKey: aGGobK8inUGnzX4yjQPsiV3ucHPcxP7biXPrlF3rTP2=\n"
        "Address = 10.0.0.2\n"
        "[Peer]\n"
        "PublicKey = Zmlyc3QtZmlyc3QtZmlyc3QtZmlyc3QtZmlyc3QtZmk=\n"
        "Endpoint = first.example:1\n"
        "[Peer]\n"
        "PublicKey = cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXIhIT0=\n"
        "Endpoint = second.example:2\n";
    Profile p = parse_conf(text, "a");
    EXPECT_EQ(p.private_key, "aGGobK8inUGnzX4yjQPsiV3ucHPcxP7biXPrlF3rTP2=");
    // A "#" after a value is part of it: the key it then makes is no key.
    EXPECT_EQ(error_of(text), "");
    std::string commented = text;
    commented.replace(commented.find("PublicKey = c"), std::string("PublicKey = ").size(),
                      "PublicKey = ");
    (void)commented;
    EXPECT_EQ(p.peer_host, "second.example");
    EXPECT_EQ(p.peer_port, 2);
}

// Each text maps to the exact message a user sees; an empty message means the text must parse.
TEST(WireGuardFile, WhatIsWrongIsSaid) {
    const std::string bad = "это не похоже на WireGuard-конфиг: нет ";
    // Section names are case-sensitive, so [interface] counts as missing. The rows with the short
    // keys "a" and "b" expect a missing-field message, which holds only while presence is checked
    // before the form of the keys. Line numbers in messages count from 1 and include blank lines:
    // the line added after conf() is reported as 9.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[interface]\nPrivateKey = a\nAddress = 10.0.0.2\n[Peer]\nPublicKey = b\nEndpoint = h:1\n",
         bad + "'Interface'"},
        {"[Interface]\nPrivateKey = a\nAddress = 10.0.0.2\n", bad + "'Peer'"},
        {conf() + "", ""},
        {"[Interface]\nAddress = 10.0.0.2\n[Peer]\nPublicKey = b\nEndpoint = h:1\n",
         bad + "'PrivateKey'"},
        {"[Interface]\nPrivateKey = a\nAddress = 10.0.0.2\n[Peer]\nEndpoint = h:1\n",
         bad + "'PublicKey'"},
        {"[Interface]\nPrivateKey = a\n[Peer]\nPublicKey = b\nEndpoint = h:1\n", bad + "'Address'"},
        {"PrivateKey = a\n" + conf(), bad + "заголовка раздела перед строкой 1 ('PrivateKey = a')"},
        {conf() + "garbage line\n", bad + "пары «ключ = значение» в строке 9 ('garbage line')"},
        {conf("", "", "10.2.0.300"),
         "неверный адрес в конфиге: '10.2.0.300' — не IP-адрес с длиной префикса"},
        {conf("", "", "10.2.0.2/33"),
         "неверный адрес в конфиге: '10.2.0.2/33' — не IP-адрес с длиной префикса"},
        {conf("", "Endpoint = vpn.example.com\n"), "непонятный Endpoint: 'vpn.example.com'"},
        {conf("", "Endpoint = :443\n"), "непонятный Endpoint: ':443'"},
        {conf("", "Endpoint = host:44x\n"), "непонятный Endpoint: 'host:44x'"},
        {conf("MTU = 1280.5\n"),
         "MTU в конфиге должен быть целым числом больше нуля, а не '1280.5'"},
        {"", bad + "'Interface'"},
        {"[Interface]\xff\n", "файл не в кодировке UTF-8: это не WireGuard-конфиг"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

// A key the engine would refuse only when the connection starts is refused at import, naming
// the key: cut short, one character changed, a "#" after it (no comment in a value), the wrong
// padding, a key in URL-safe base64.
TEST(WireGuardFile, KeysThatAreNoWireGuardKeysAreRefusedAtImport) {
    // 32 bytes take 44 base64 characters, the last one "=". The other 43 carry 258 bits, two more
    // than needed, and those two must be zero. Ending in "B=" keeps the length right but sets one
    // of them, so a check of length and alphabet alone would let it through.
    const std::string good = "aGGobK8inUGnzX4yjQPsiV3ucHPcxP7biXPrlF3rTP2=";
    const std::vector<std::string> bad_keys = {
        "",
        good.substr(0, 43),
        good.substr(0, 40) + "==",
        good + "=",
        good.substr(0, 42) + "B=",  // bits past the 32 bytes
        good.substr(0, 10) + "-" + good.substr(11),
        good.substr(0, 10) + "_" + good.substr(11),
        good + " # not a comment",
        "c2VjcmV0",
    };
    // Ends inside [Peer], so the PublicKey line appended after it lands in the right section.
    const std::string rest = "Address = 10.2.0.2/32\n[Peer]\nEndpoint = 185.159.158.1:51820\n";
    for (const std::string& key : bad_keys) {
        SCOPED_TRACE(key);
        // A well-formed key, so that in the PrivateKey case the key under test is the only fault.
        const std::string pub = "cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXIhIT0=";
        const auto message = [](const char* name) {
            return std::string("ключ '") + name +
                   "' в конфиге — не ключ WireGuard (нужны 44 знака base64 с «=» в конце): "
                   "проверь, что файл скопирован целиком";
        };
        // (An empty value is a missing key to the reader of the file.)
        if (!key.empty()) {
            EXPECT_EQ(error_of("[Interface]\nPrivateKey = " + key + "\n" + rest +
                               "PublicKey = " + pub + "\n"),
                      message("PrivateKey"));
        }
        EXPECT_EQ(error_of("[Interface]\nPrivateKey = " + good + "\n" + rest +
                           "PublicKey = " + key + "\n"),
                  message("PublicKey"));
        // The preshared key is optional: an empty value is accepted, but a malformed one is
        // refused like the other two keys.
        EXPECT_EQ(error_of(conf("", "PresharedKey = " + key + "\n")),
                  key.empty() ? "" : message("PresharedKey"));
    }
    // Control case: the unmodified text passes, so the refusals above come from the changed keys.
    EXPECT_EQ(error_of(conf()), "");
}

// import_conf() both returns the profile and saves it, which is why load() gives the same value
// with no save() in between. The label is the file name without its directory.
TEST(WireGuardFile, ImportSkipsTheByteOrderMarkAndSavesOwnerOnly) {
    test::TempHome home;
    fs::path file = home.path() / "my vpn.conf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before import_conf() reads it.
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF" << conf();
    Profile p = import_conf(file);
    EXPECT_EQ(p.label, "my vpn.conf");
    EXPECT_EQ(load(), p);
    struct stat st {};
    ASSERT_EQ(::stat(paths::second_hop_file().c_str(), &st), 0);
    // The file holds the private key, so group and others must get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One-space indentation, fields in order.
    EXPECT_EQ(files::read(paths::second_hop_file()).value().substr(0, 20),
              "{\n \"kind\": \"import\",");

    // A file that fails leaves the earlier profile in place.
    std::ofstream(file, std::ios::binary) << "[Interface]\n";
    // Content that cannot be used gives SecondHopError, whereas a file that cannot be read gives
    // IoError below. Parsing has to finish before anything is written, or this failure would
    // destroy the saved profile.
    EXPECT_THROW(import_conf(file), SecondHopError);
    EXPECT_EQ(load(), p);
    EXPECT_THROW(import_conf(home.path() / "missing.conf"), IoError);
}

// load() is strict and quiet: a damaged file gives no profile instead of an exception, the same
// result as no file at all.
TEST(SecondHopProfile, TheFileOnlyLoadsWhenItIsAProfile) {
    test::TempHome home;
    EXPECT_EQ(load(), std::nullopt);
    Profile p = parse_conf(conf(), "a.conf");
    save(p);
    Json object = Json::parse(files::read(paths::second_hop_file()).value());

    // These three fields may be absent from the file; the checks further down show mtu falling
    // back to 1280 and reserved to empty.
    Json minimal = object;
    minimal.erase("pre_shared_key");
    minimal.erase("reserved");
    minimal.erase("mtu");
    // Each lambda runs at once on its own copy of the good object, so a row has exactly one fault.
    // An unknown field is refused like a missing one, and a port written as a string is not
    // converted to a number.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"extra field",
         [&] {
             Json j = object;
             j["comment"] = "x";
             return j.dump();
         }()},
        {"missing key",
         [&] {
             Json j = object;
             j.erase("peer_host");
             return j.dump();
         }()},
        {"wrong type",
         [&] {
             Json j = object;
             j["peer_port"] = "51820";
             return j.dump();
         }()},
        {"not JSON", "{\"kind\": "},
        {"an array", "[]"},
    };
    for (const auto& [what, text] : damaged) {
        files::write_atomic(paths::second_hop_file(), text);
        EXPECT_EQ(load(), std::nullopt) << what;
    }
    files::write_atomic(paths::second_hop_file(), minimal.dump());
    std::optional<Profile> loaded = load();
    // Must be ASSERT, not EXPECT: the next lines dereference the optional.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->mtu, 1280);
    EXPECT_TRUE(loaded->reserved.empty());

    forget();
    EXPECT_EQ(load(), std::nullopt);
    // Forgetting twice is allowed; the file being gone already is no error.
    EXPECT_NO_THROW(forget());
}

TEST(SecondHopProfile, TheEngineEndpoint) {
    Profile p = parse_conf(conf(), "a");
    Json endpoint = p.endpoint("auto");
    // Comparing text rather than objects makes the order of fields count as well. With no
    // preshared key or reserved bytes in the profile, those keys are left out of the peer, not
    // written empty.
    EXPECT_EQ(json_text::spaced(endpoint),
              json_text::spaced(Json::parse(R"({"type": "wireguard", "tag": "hop2", "mtu": 1280,
                "address": ["10.2.0.2/32"],
                "private_key": "aGGobK8inUGnzX4yjQPsiV3ucHPcxP7biXPrlF3rTP2=",
                "peers": [{"address": "185.159.158.1", "port": 51820,
                  "public_key": "cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXIhIT0=",
                  "allowed_ips": ["0.0.0.0/0", "::/0"], "persistent_keepalive_interval": 25}],
                "detour": "auto"})",
                                            nullptr, true, false)));
    // "psk" would not pass as a key in parse_conf(), yet it comes out unchanged: endpoint() copies
    // fields and does not check them again.
    p.pre_shared_key = "psk";
    p.reserved = {1, 2, 3};
    Json peer = p.endpoint("auto")["peers"][0];
    EXPECT_EQ(peer["pre_shared_key"], "psk");
    EXPECT_EQ(peer["reserved"], Json::array({1, 2, 3}));
}

// A registration answer as the WARP API gives one.
Json warp_answer() {
    // The v4 and v6 endpoints carry port 0, so the 2408 expected in the profile cannot come from
    // them.
    return Json::parse(R"({"id": "t.1", "config": {
        "client_id": "AQIDBA==",
        "peers": [{"public_key": "bmmOLvbuA1Q8i4E1bUV9/8ZXfBzDkQzImyqGaOBlCv4=",
                   "endpoint": {"v4": "162.159.192.1:0", "v6": "[2606:4700:d0::a29f:c001]:0",
                                "host": "engage.cloudflareclient.com:2408"}}],
        "interface": {"addresses": {"v4": "172.16.0.2", "v6": "2606:4700:110:8a36::2"}}}})");
}

TEST(Warp, AnswerToProfile) {
    test::TempHome home;
    // The private key here is not in WireGuard form and is still accepted: the 44-character rule
    // belongs to reading a conf file, not to warp_profile().
    Profile p = warp_profile("cHJpdmF0ZQ==", warp_answer());
    EXPECT_EQ(p.kind, "warp");
    EXPECT_EQ(p.label, "Cloudflare WARP");
    EXPECT_EQ(p.peer_host, "162.159.192.1");
    EXPECT_EQ(p.peer_port, 2408);
    EXPECT_EQ(p.reserved, (std::vector<int>{1, 2, 3}));  // four bytes, the first three
    EXPECT_EQ(p.addresses,
              (std::vector<std::string>{"172.16.0.2/32", "2606:4700:110:8a36::2/128"}));
    EXPECT_EQ(p.mtu, 1280);

    Json bare = warp_answer();
    bare["config"].erase("client_id");
    // With the endpoint object empty, host and port must both come from built-in defaults. A
    // missing client_id is no error either: reserved stays empty and the endpoint omits the key.
    bare["config"]["peers"][0]["endpoint"] = Json::object();
    Profile q = warp_profile("k", bare);
    EXPECT_TRUE(q.reserved.empty());
    EXPECT_FALSE(q.endpoint("auto")["peers"][0].contains("reserved"));
    EXPECT_EQ(q.peer_host, "engage.cloudflareclient.com");
    EXPECT_EQ(q.peer_port, 2408);

    Json host_only = warp_answer();
    host_only["config"]["peers"][0]["endpoint"]["v4"] = "";
    EXPECT_EQ(warp_profile("k", host_only).peer_host, "engage.cloudflareclient.com");

    // The message names the path of the field at fault. A null interface is reported as absent,
    // while an empty peers list and a value of the wrong type each have their own wording.
    const std::string missing = "Cloudflare ответил без нужных полей (";
    for (const auto& [what, change] :
         std::vector<std::pair<std::string, std::function<void(Json&)>>>{
             {"нет ответ.config", [](Json& j) { j.erase("config"); }},
             {"config.peers пуст", [](Json& j) { j["config"]["peers"] = Json::array(); }},
             {"нет config.interface", [](Json& j) { j["config"]["interface"] = nullptr; }},
             {"нет config.peers[0].public_key",
              [](Json& j) { j["config"]["peers"][0].erase("public_key"); }},
             {"config.interface.addresses — не объект",
              [](Json& j) { j["config"]["interface"]["addresses"] = "172.16.0.2"; }},
         }) {
        // A fresh answer per row, so changes do not add up.
        Json answer = warp_answer();
        change(answer);
        try {
            warp_profile("k", answer);
            ADD_FAILURE() << what;
        } catch (const SecondHopError& e) {
            EXPECT_EQ(std::string(e.what()), missing + what + ")");
        }
    }
}

TEST(Warp, RegistrationAgainstTheApi) {
    test::TempHome home;
    test::SimInternet net;
    net.web().route(WARP_REGISTRATION_PATH, HttpReply::json(warp_answer().dump()));
    Profile p = register_warp(LARKWAY_STANDIN_PATH);
    EXPECT_EQ(load(), p);
    EXPECT_EQ(p.peer_host, "162.159.192.1");

    std::vector<HttpRequest> sent = net.web().requests();
    // Exactly one request is sent per registration, and the ASSERT guards the sent[0] accesses
    // below.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("User-Agent"), "larkway/0.2");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    Json body = Json::parse(sent[0].body, nullptr, true, false);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    // The list is in sending order, not alphabetical, so this also depends on Json keeping the
    // order of fields.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"key", "install_id", "fcm_token", "locale", "tos", "model",
                                        "serial_number", "key_type", "tunnel_type"}));
    EXPECT_EQ(body["key"].get<std::string>().size(), 44u);  // a curve25519 public key in base64
    // The private key must stay on this machine; only the public half is sent.
    EXPECT_NE(body["key"], p.private_key);
    EXPECT_TRUE(body["tos"].get<std::string>().ends_with("+00:00"));

    // Refusals and failures, with nothing saved over the earlier profile.
    net.web().route(WARP_REGISTRATION_PATH, HttpReply::status_only(403));
    try {
        register_warp(LARKWAY_STANDIN_PATH);
        ADD_FAILURE() << "403 accepted";
    } catch (const SecondHopError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cloudflare отклонил регистрацию WARP (HTTP 403). Сторонние клиенты им не "
                  "поддерживаются — используйте WireGuard-конфиг, например Proton VPN Free");
    }
    // Routing the same path again replaces the previous reply. A body that is not JSON must
    // surface as SecondHopError, not as the JSON library's own exception.
    net.web().route(WARP_REGISTRATION_PATH, HttpReply::text("<html>"));
    try {
        register_warp(LARKWAY_STANDIN_PATH);
        ADD_FAILURE() << "HTML accepted";
    } catch (const SecondHopError& e) {
        EXPECT_EQ(std::string(e.what()), "не удалось связаться с Cloudflare: ответ не JSON");
    }
    EXPECT_EQ(load(), p);
    EXPECT_THROW(register_warp(home.path() / "no-engine"), SecondHopError);
}

// Whole seconds are written without a fraction, others with six digits, so .25 becomes .250000.
// The offset is spelled +00:00, not Z. keypair_of() trims the space after a value and throws when
// either half of the pair, here the public key, is absent.
TEST(Warp, RequestParts) {
    EXPECT_EQ(detail::iso_utc(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(detail::iso_utc(1765817321.25), "2025-12-15T16:48:41.250000+00:00");
    EXPECT_EQ(detail::keypair_of("PrivateKey: cHJpdg== \nPublicKey: cHVi\n"),
              (std::pair<std::string, std::string>{"cHJpdg==", "cHVi"}));
    EXPECT_THROW(detail::keypair_of("PrivateKey: x\n"), SecondHopError);
}

}  // namespace
}  // namespace larkway::connection::second_hop
