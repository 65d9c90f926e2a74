// The system proxy: the macOS rules against a fake networksetup that keeps its own state,
// the Windows rules against a fake registry, and GNOME's settings for real (on the private
// keyfile store every test program uses).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connection/sysproxy.h"
#include "connection/sysproxy_networksetup.h"
#include "connection/sysproxy_registry.h"
#include "core/errors.h"
#include "proxy_settings.h"
#if defined(__linux__)
#include <gio/gio.h>
#endif

namespace larkway::connection::sysproxy {
namespace {

// ---- macOS: a fake networksetup ----

struct FakeProxy {
    bool enabled = false;
    std::string server;
    // Kept as text because the tool prints text: a test can store "80a" here to see how a port
    // that is no number is read.
    std::string port = "0";
};

struct FakeService {
    FakeProxy web, secure;
    std::vector<std::string> bypass;
    std::string auto_url = "(null)";  // as the tool prints a missing one
    bool auto_enabled = false;
    bool discovery = false;
};

// Answers networksetup's commands from its own table of services, as the tool prints them.
class FakeNetworkSetup {
  public:
    // A vector rather than a map, because the order carries meaning: local_target() answers with
    // the first match, and the tests reach Ethernet as element 1.
    std::vector<std::pair<std::string, FakeService>> services;  // in the system's order
    std::vector<std::string> disabled;                          // listed with "*"
    std::vector<std::vector<std::string>> calls;                // without the tool's path
    // Compared with the whole first argument, so "-setwebproxy" fails while "-setwebproxystate"
    // and "-getwebproxy" still answer.
    std::string fail_on;  // a first argument that fails with an error text

    // The returned function holds this, so the fake must outlive each NetworkSetup built from it
    // and stay where it is. The second argument is ignored.
    engine::CommandRunner runner() {
        return [this](const std::vector<std::string>& argv, double) { return answer(argv); };
    }

    // The reference points into the vector, so adding or erasing a service can leave it dangling;
    // fetch it again afterwards. A name held only in `disabled` is not found and throws, so a
    // command sent to a disabled service cannot pass unnoticed here.
    FakeService& service(const std::string& name) {
        for (auto& [n, s] : services)
            if (n == name) return s;
        throw std::logic_error("no service " + name);
    }

    // The calls that name a service.
    std::vector<std::vector<std::string>> calls_for(const std::string& name) const {
        // The size test leaves out the listing command, which has no second argument to compare.
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls)
            if (c.size() > 1 && c[1] == name) out.push_back(c);
        return out;
    }

  private:
    engine::RunResult answer(const std::vector<std::string>& argv) {
        EXPECT_EQ(argv.at(0), networksetup::TOOL);
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        calls.push_back(args);
        engine::RunResult r;
        r.exit_code = 0;
        const std::string& what = args.at(0);
        if (what == fail_on) {
            r.exit_code = 4;
            r.err = "  ** Error: The parameters were not valid.\n";
            return r;
        }
        if (what == "-listallnetworkservices") {
            r.out = "An asterisk (*) denotes that a network service is disabled.\n";
            for (const auto& [name, s] : services) r.out += " " + name + " \n";
            for (const auto& name : disabled) r.out += "*" + name + "\n";
            r.out += "\n";
            return r;
        }
        FakeService& s = service(args.at(1));
        auto proxy = [&](const std::string& word) -> FakeProxy& {
            return word.find("secure") != std::string::npos ? s.secure : s.web;
        };
        if (what == "-getwebproxy" || what == "-getsecurewebproxy") {
            const FakeProxy& p = proxy(what);
            r.out = std::string("Enabled: ") + (p.enabled ? "Yes" : "No") +
                    "\nServer: " + p.server + "\nPort: " + p.port +
                    "\nAuthenticated Proxy Enabled: 0\n";
        } else if (what == "-getproxybypassdomains") {
            if (s.bypass.empty())
                r.out = "There aren't any bypass domains set on " + args[1] + ".\n";
            for (const auto& b : s.bypass) r.out += b + "\n";
        } else if (what == "-setwebproxy" || what == "-setsecurewebproxy") {
            proxy(what).server = args.at(2);
            proxy(what).port = args.at(3);
            proxy(what).enabled = true;  // the tool turns a proxy on when it sets it
        } else if (what == "-setwebproxystate" || what == "-setsecurewebproxystate") {
            proxy(what).enabled = args.at(2) == "on";
        } else if (what == "-getautoproxyurl") {
            r.out = "URL: " + s.auto_url + "\nEnabled: " + (s.auto_enabled ? "Yes" : "No") + "\n";
        } else if (what == "-setautoproxyurl") {
            s.auto_url = args.at(2);
            s.auto_enabled = true;  // as with the other proxies, setting it turns it on
        } else if (what == "-setautoproxystate") {
            s.auto_enabled = args.at(2) == "on";
        } else if (what == "-getproxyautodiscovery") {
            r.out = std::string("Auto Proxy Discovery: ") + (s.discovery ? "On" : "Off") + "\n";
        } else if (what == "-setproxyautodiscovery") {
            s.discovery = args.at(2) == "on";
        } else if (what == "-setproxybypassdomains") {
            s.bypass.assign(args.begin() + 2, args.end());
            if (s.bypass == std::vector<std::string>{"Empty"}) s.bypass.clear();
        } else {
            ADD_FAILURE() << "unexpected command " << what;
        }
        return r;
    }
};

TEST(MacProxy, ServicesAnswersAndTargets) {
    FakeNetworkSetup tool;
    tool.services = {{"Wi-Fi", {{true, "10.0.0.1", "8080"}, {false, "", "0"}, {"*.corp"}}},
                     {"USB 10/100 LAN", {{false, "", "0"}, {true, "localhost", "12080"}, {}}}};
    tool.disabled = {"Bluetooth PAN"};
    networksetup::NetworkSetup ns(tool.runner());

    EXPECT_EQ(ns.services(), (std::vector<std::string>{"Wi-Fi", "USB 10/100 LAN"}));
    EXPECT_EQ(ns.read_proxy("Wi-Fi", "webproxy"),
              (Json{{"enabled", true}, {"server", "10.0.0.1"}, {"port", 8080}}));
    // Only a text that is a number throughout counts: "80a" gives 0, not 80.
    tool.service("Wi-Fi").secure.port = "80a";
    EXPECT_EQ(ns.read_proxy("Wi-Fi", "securewebproxy")["port"], 0);
    EXPECT_EQ(ns.bypass("Wi-Fi"), std::vector<std::string>{"*.corp"});
    EXPECT_TRUE(ns.bypass("USB 10/100 LAN").empty());  // the tool's "aren't any" sentence

    // The first enabled local proxy, web before secure, service by service.
    EXPECT_EQ(ns.local_target(), 12080);
    tool.service("USB 10/100 LAN").secure.enabled = false;
    EXPECT_EQ(ns.local_target(), std::nullopt);
    // The IPv6 loopback address counts as local too, so the Wi-Fi web proxy that was passed over
    // now answers with its 8080.
    tool.service("Wi-Fi").web.server = "::1";
    EXPECT_EQ(ns.local_target(), 8080);
    // Port 0 is no target, even on an enabled local proxy.
    tool.service("Wi-Fi").web.port = "0";
    EXPECT_EQ(ns.local_target(), std::nullopt);
}

TEST(MacProxy, EnableChangesEveryEnabledServiceAndRestorePutsEachBack) {
    FakeNetworkSetup tool;
    // A web proxy that was configured but switched off must come back configured and off.
    tool.services = {
        {"Wi-Fi", {{false, "proxy.corp", "3128"}, {false, "", "0"}, {}}},
        {"Ethernet", {{true, "10.0.0.1", "8080"}, {true, "10.0.0.1", "8443"}, {"*.corp", "10.*"}}}};
    tool.disabled = {"Bluetooth PAN"};
    // A copy, because enable() changes the fake's own table.
    const auto before = tool.services;
    networksetup::NetworkSetup ns(tool.runner());

    Json snap = ns.enable("127.0.0.1", 12080, networksetup::default_bypass());
    for (const auto& [name, s] : tool.services) {
        EXPECT_TRUE(s.web.enabled && s.secure.enabled) << name;
        EXPECT_EQ(s.web.server + ":" + s.web.port, "127.0.0.1:12080") << name;
        EXPECT_EQ(s.secure.server + ":" + s.secure.port, "127.0.0.1:12080") << name;
        // The default list replaces the user's domains instead of joining them: Ethernet had two
        // of its own and still ends with 8.
        EXPECT_EQ(s.bypass.size(), 8u) << name;
    }
    // The snapshot holds the state from before the change, with the port as a number, and keeps
    // the server of a proxy that was off.
    EXPECT_EQ(snap["services"]["Wi-Fi"]["web"],
              (Json{{"enabled", false}, {"server", "proxy.corp"}, {"port", 3128}}));
    // An empty list is saved as an empty array, which tells restore() to clear the domains that
    // enable() wrote.
    EXPECT_EQ(snap["services"]["Wi-Fi"]["bypass"], Json::array());

    // Meanwhile a service appeared and one of the saved ones went away.
    tool.services.push_back(
        {"Thunderbolt Bridge", {{true, "127.0.0.1", "12080"}, {}, {"keep.me"}}});
    auto ethernet = tool.services[1];
    tool.services.erase(tool.services.begin() + 1);
    // From here the record holds only what restore() sends.
    tool.calls.clear();
    ns.restore(snap);

    const FakeService& wifi = tool.service("Wi-Fi");
    EXPECT_FALSE(wifi.web.enabled);
    EXPECT_EQ(wifi.web.server + ":" + wifi.web.port, "proxy.corp:3128");
    EXPECT_FALSE(wifi.secure.enabled);
    EXPECT_TRUE(wifi.bypass.empty());
    auto wifi_calls = tool.calls_for("Wi-Fi");
    EXPECT_NE(std::find(wifi_calls.begin(), wifi_calls.end(),
                        std::vector<std::string>{"-setproxybypassdomains", "Wi-Fi", "Empty"}),
              wifi_calls.end());
    // The new service: both proxies off, its bypass list untouched.
    const FakeService& bridge = tool.service("Thunderbolt Bridge");
    EXPECT_FALSE(bridge.web.enabled);
    EXPECT_FALSE(bridge.secure.enabled);
    EXPECT_EQ(bridge.bypass, std::vector<std::string>{"keep.me"});
    // Ethernet is in the snapshot but no longer listed, so restore() must skip it; a command for
    // it would make the fake throw.
    EXPECT_TRUE(tool.calls_for("Ethernet").empty());
    // A disabled service is never touched.
    EXPECT_TRUE(tool.calls_for("Bluetooth PAN").empty());

    // Put back, Ethernet too comes back exactly.
    tool.services.insert(tool.services.begin() + 1, ethernet);
    // The same snapshot works a second time: restore() does not use it up, so a service that was
    // away can still be put back.
    ns.restore(snap);
    EXPECT_EQ(tool.service("Ethernet").web.server, "10.0.0.1");
    EXPECT_TRUE(tool.service("Ethernet").secure.enabled);
    EXPECT_EQ(tool.service("Ethernet").secure.port, "8443");
    EXPECT_EQ(tool.service("Ethernet").bypass, before[1].second.bypass);

    // Without a snapshot every listed service ends with both proxies off.
    ns.restore(nullptr);
    // Ethernet had both proxies on after the previous restore, so this shows a real switch-off.
    for (const auto& [name, s] : tool.services)
        EXPECT_FALSE(s.web.enabled || s.secure.enabled) << name;
}

// The automatic proxy (a PAC file's address) and proxy discovery would stay in charge of the
// web proxies: off while connected where they were on, and back as they were, with the
// command lines the tool takes.
TEST(MacProxy, AutomaticProxyAndDiscoveryAreOffWhileConnectedAndComeBack) {
    FakeNetworkSetup tool;
    tool.services = {{"Wi-Fi", {}}, {"Ethernet", {}}, {"USB LAN", {}}};
    FakeService& wifi = tool.service("Wi-Fi");
    wifi.auto_url = "http://wpad.corp/proxy.pac";
    wifi.auto_enabled = true;
    wifi.discovery = true;
    // A script address kept but switched off, and no discovery: nothing to turn off.
    tool.service("Ethernet").auto_url = "file:///Library/proxy.pac";
    networksetup::NetworkSetup ns(tool.runner());

    EXPECT_EQ(ns.read_auto_proxy("USB LAN"), (Json{{"url", ""}, {"enabled", false}}));
    Json snap = ns.enable("127.0.0.1", 12080, networksetup::default_bypass());
    EXPECT_EQ(snap["services"]["Wi-Fi"]["auto"],
              (Json{{"url", "http://wpad.corp/proxy.pac"}, {"enabled", true}}));
    EXPECT_EQ(snap["services"]["Wi-Fi"]["discovery"], true);
    EXPECT_FALSE(tool.service("Wi-Fi").auto_enabled);
    EXPECT_FALSE(tool.service("Wi-Fi").discovery);
    auto calls = tool.calls_for("Wi-Fi");
    for (const std::vector<std::string>& call :
         {std::vector<std::string>{"-setautoproxystate", "Wi-Fi", "off"},
          std::vector<std::string>{"-setproxyautodiscovery", "Wi-Fi", "off"}})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call[0];
    for (const char* name : {"Ethernet", "USB LAN"})
        for (const auto& call : tool.calls_for(name))
            EXPECT_TRUE(call[0].find("auto") == std::string::npos || call[0].rfind("-get", 0) == 0)
                << name << " " << call[0];

    tool.calls.clear();
    ns.restore(Json::parse(snap.dump()));
    EXPECT_TRUE(tool.service("Wi-Fi").auto_enabled);
    EXPECT_EQ(tool.service("Wi-Fi").auto_url, "http://wpad.corp/proxy.pac");
    EXPECT_TRUE(tool.service("Wi-Fi").discovery);
    EXPECT_FALSE(tool.service("Ethernet").auto_enabled);
    EXPECT_EQ(tool.service("Ethernet").auto_url, "file:///Library/proxy.pac");
    EXPECT_FALSE(tool.service("USB LAN").discovery);
    calls = tool.calls_for("Wi-Fi");
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        std::vector<std::string>{"-setautoproxystate", "Wi-Fi", "on"}),
              calls.end());
}

// Turned on by the user while connected, an automatic setting stays as they set it; a snapshot
// from before the automatic parts were saved leaves them alone.
TEST(MacProxy, AnAutomaticProxyTheUserTurnedOnWhileConnectedStays) {
    FakeNetworkSetup tool;
    tool.services = {{"Wi-Fi", {}}};
    tool.service("Wi-Fi").auto_url = "http://wpad.corp/proxy.pac";
    tool.service("Wi-Fi").auto_enabled = true;
    networksetup::NetworkSetup ns(tool.runner());
    Json snap = ns.enable("127.0.0.1", 12080, networksetup::default_bypass());
    tool.service("Wi-Fi").auto_url = "http://new.corp/proxy.pac";
    tool.service("Wi-Fi").auto_enabled = true;
    tool.service("Wi-Fi").discovery = true;
    ns.restore(snap);
    EXPECT_EQ(tool.service("Wi-Fi").auto_url, "http://new.corp/proxy.pac");
    EXPECT_TRUE(tool.service("Wi-Fi").auto_enabled);
    EXPECT_TRUE(tool.service("Wi-Fi").discovery);
    EXPECT_FALSE(tool.service("Wi-Fi").web.enabled);  // the manual proxies are given back still

    Json older = snap;
    older["services"]["Wi-Fi"].erase("auto");
    older["services"]["Wi-Fi"].erase("discovery");
    tool.service("Wi-Fi").auto_enabled = false;
    tool.calls.clear();
    ns.restore(older);
    EXPECT_FALSE(tool.service("Wi-Fi").auto_enabled);
    for (const auto& call : tool.calls)
        EXPECT_EQ(call[0].find("auto"), std::string::npos) << call[0];
}

TEST(MacProxy, AReconnectCarriesTheUsersNewerAutomaticProxyOver) {
    FakeNetworkSetup tool;
    tool.services = {{"Wi-Fi", {}}};
    networksetup::NetworkSetup ns(tool.runner());
    Json snap = ns.enable("127.0.0.1", 12080, networksetup::default_bypass());
    tool.service("Wi-Fi").auto_url = "http://new.corp/proxy.pac";
    tool.service("Wi-Fi").auto_enabled = true;
    tool.service("Wi-Fi").discovery = true;
    Json carried = ns.carry(snap);
    ns.enable("127.0.0.1", 12081, networksetup::default_bypass());
    EXPECT_FALSE(tool.service("Wi-Fi").auto_enabled || tool.service("Wi-Fi").discovery);
    ns.restore(carried);
    EXPECT_TRUE(tool.service("Wi-Fi").auto_enabled);
    EXPECT_EQ(tool.service("Wi-Fi").auto_url, "http://new.corp/proxy.pac");
    EXPECT_TRUE(tool.service("Wi-Fi").discovery);
    EXPECT_FALSE(tool.service("Wi-Fi").web.enabled);
}

TEST(MacProxy, AFailingCallSaysWhichAndWhy) {
    FakeNetworkSetup tool;
    tool.services = {{"Wi-Fi", {}}};
    // The commands that read still answer, so enable() gets past its snapshot and fails at the
    // first write.
    tool.fail_on = "-setwebproxy";
    networksetup::NetworkSetup ns(tool.runner());
    try {
        ns.enable("127.0.0.1", 12080, networksetup::default_bypass());
        FAIL() << "no error";
    } catch (const IoError& e) {
        // The message is built from the subcommand and the trimmed error text, without the tool's
        // path.
        EXPECT_STREQ(e.what(),
                     "networksetup -setwebproxy: ** Error: The parameters were not valid.");
    }
    // A timeout arrives as a flag in the result, not as an exception, so NetworkSetup itself has
    // to turn it into an IoError.
    auto timed_out = [](const std::vector<std::string>&, double) {
        engine::RunResult r;
        r.timed_out = true;
        return r;
    };
    EXPECT_THROW(networksetup::NetworkSetup(timed_out).snapshot(), IoError);
}

// ---- Windows: a fake registry ----

class FakeRegistry : public registry::Store {
  public:
    std::map<std::string, std::uint32_t> dwords;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::string> binaries;  // under the connections key
    // Counts the announcements, so a test can tell one per operation from one per value written.
    int notified = 0;

    std::optional<std::uint32_t> get_dword(const std::string& name) override {
        auto it = dwords.find(name);
        return it == dwords.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> get_text(const std::string& name) override {
        auto it = texts.find(name);
        return it == texts.end() ? std::nullopt : std::optional(it->second);
    }
    void set_dword(const std::string& name, std::uint32_t value) override { dwords[name] = value; }
    void set_text(const std::string& name, const std::string& value) override {
        texts[name] = value;
    }
    void remove(const std::string& name) override {
        dwords.erase(name);
        texts.erase(name);
    }
    std::optional<std::string> get_binary(const std::string& name) override {
        auto it = binaries.find(name);
        return it == binaries.end() ? std::nullopt : std::optional(it->second);
    }
    void set_binary(const std::string& name, const std::string& bytes) override {
        binaries[name] = bytes;
    }
    void notify() override { ++notified; }
};

// The manual values alone, as a snapshot names them when the automatic parts were never set.
Json manual_only(Json snap) {
    Json absent = snap.contains("absent") ? snap["absent"] : Json::array();
    snap.erase("absent");
    snap["AutoConfigURL"] = "";
    snap["DefaultConnectionSettings"] = "";
    absent.push_back("AutoConfigURL");
    absent.push_back("DefaultConnectionSettings");
    snap["absent"] = absent;
    return snap;
}

TEST(WindowsProxy, LocalTargetOfTheServerText) {
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"http=127.0.0.1:12080;https=127.0.0.1:12080", 12080},
        {"127.0.0.1:12080", 12080},
        {"[::1]:8080", 8080},
        {"localhost:abc", std::nullopt},
        {"10.0.0.5:3128", std::nullopt},
        {"socks=10.0.0.5:1080  https=localhost:9000", 9000},
        {"localhost", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(registry::local_target_of(text), port) << text;

    FakeRegistry store;
    store.texts["ProxyServer"] = "127.0.0.1:12080";
    EXPECT_EQ(registry::local_target(store), std::nullopt);  // no ProxyEnable: off
    store.dwords["ProxyEnable"] = 1;
    EXPECT_EQ(registry::local_target(store), 12080);
    store.dwords["ProxyEnable"] = 0;
    // The server text is still stored; the switch alone decides.
    EXPECT_EQ(registry::local_target(store), std::nullopt);
}

TEST(WindowsProxy, EnableThenRestoreBringsBackTheValuesExactly) {
    FakeRegistry store;
    store.dwords["ProxyEnable"] = 1;
    store.texts["ProxyServer"] = "proxy.corp:3128";  // ProxyOverride missing
    Json snap = registry::enable(store, "127.0.0.1", 12080, registry::default_bypass());
    EXPECT_EQ(snap, manual_only(Json{{"ProxyEnable", 1},
                                     {"ProxyServer", "proxy.corp:3128"},
                                     {"ProxyOverride", ""},
                                     {"absent", {"ProxyOverride"}}}));
    EXPECT_EQ(store.dwords["ProxyEnable"], 1u);
    EXPECT_EQ(store.texts["ProxyServer"], "127.0.0.1:12080");
    EXPECT_EQ(store.texts["ProxyOverride"], registry::default_bypass());
    EXPECT_EQ(store.notified, 1);

    registry::restore(store, snap);
    EXPECT_EQ(registry::snapshot(store), snap);
    EXPECT_FALSE(store.texts.contains("ProxyOverride"));  // missing before, missing again
    EXPECT_EQ(store.notified, 2);

    // Without a snapshot: off and both texts empty, whatever was there.
    registry::restore(store, nullptr);
    EXPECT_EQ(registry::snapshot(store),
              manual_only(Json{{"ProxyEnable", 0}, {"ProxyServer", ""}, {"ProxyOverride", ""}}));
    // A field missing from a snapshot counts as 0 or "".
    registry::restore(store, Json{{"ProxyServer", "a:1"}});
    EXPECT_EQ(registry::snapshot(store),
              manual_only(Json{{"ProxyEnable", 0}, {"ProxyServer", "a:1"}, {"ProxyOverride", ""}}));
}

// Values the user never had stay missing; the ones they had come back as they were, and a
// snapshot stored before it named missing values still restores by writing.
TEST(WindowsProxy, MissingValuesAreMissingAgainAfterRestore) {
    struct Case {
        const char* what;
        std::map<std::string, std::uint32_t> dwords;
        std::map<std::string, std::string> texts;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, {}},
        {"off with a server kept", {{"ProxyEnable", 0}}, {{"ProxyServer", "proxy.corp:3128"}}},
        {"all three", {{"ProxyEnable", 1}}, {{"ProxyServer", "a:1"}, {"ProxyOverride", "<local>"}}},
        {"only a bypass list", {}, {{"ProxyOverride", "*.corp;<local>"}}},
    };
    for (const Case& c : cases) {
        FakeRegistry store;
        store.dwords = c.dwords;
        store.texts = c.texts;
        Json snap = registry::enable(store, "127.0.0.1", 12080, registry::default_bypass());
        ASSERT_EQ(registry::local_target(store), 12080) << c.what;
        registry::restore(store, Json::parse(snap.dump()));  // as stored in the session's file
        EXPECT_EQ(store.dwords, c.dwords) << c.what;
        EXPECT_EQ(store.texts, c.texts) << c.what;
    }
    FakeRegistry old;
    registry::restore(old, Json{{"ProxyEnable", 0}, {"ProxyServer", ""}, {"ProxyOverride", ""}});
    EXPECT_EQ(old.dwords, (std::map<std::string, std::uint32_t>{{"ProxyEnable", 0}}));
    EXPECT_EQ(old.texts,
              (std::map<std::string, std::string>{{"ProxyServer", ""}, {"ProxyOverride", ""}}));
}

// A LAN connection blob as the system writes it: version 0x46, a counter, the flags, the three
// texts each after its length, and the detection results it keeps after them.
std::string connection_blob(std::uint32_t counter, std::uint32_t flags, const std::string& proxy,
                            const std::string& bypass, const std::string& script) {
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    };
    u32(0x46);
    u32(counter);
    u32(flags);
    for (const std::string* text : {&proxy, &bypass, &script}) {
        u32(static_cast<std::uint32_t>(text->size()));
        out += *text;
    }
    u32(1);  // the last detection's flags, then its time and address, as kept by the system
    out += std::string("\x9a\x27\x10\x5f\x01\x00\x00\x00\xc0\xa8\x01\x05", 12);
    out += std::string(16, '\0');
    return out;
}

TEST(WindowsProxy, TheConnectionBlobReadsAndChangesOnlyWhatItMust) {
    const std::string users = connection_blob(
        0xffffffff, registry::FLAG_DIRECT | registry::FLAG_SCRIPT | registry::FLAG_DETECT, "", "",
        "http://wpad.corp/proxy.pac");
    std::optional<registry::ConnectionBlob> blob = registry::parse_blob(users);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->version, 0x46u);
    EXPECT_EQ(blob->flags, 0x0du);
    EXPECT_EQ(blob->script, "http://wpad.corp/proxy.pac");
    EXPECT_EQ(blob->rest.size(), 32u);
    EXPECT_EQ(registry::blob_bytes(*blob), users);

    std::optional<registry::ConnectionBlob> through =
        registry::parse_blob(registry::blob_through(users, "127.0.0.1:12080", "<local>"));
    ASSERT_TRUE(through);
    EXPECT_EQ(through->version, 0x46u);
    EXPECT_EQ(through->counter, 0u);  // one up, past the top
    EXPECT_EQ(through->flags, registry::FLAG_DIRECT | registry::FLAG_PROXY);
    EXPECT_EQ(through->proxy, "127.0.0.1:12080");
    EXPECT_EQ(through->bypass, "<local>");
    EXPECT_EQ(through->script, blob->script);  // kept, though no longer used
    EXPECT_EQ(through->rest, blob->rest);

    // Bytes that do not read as a blob: only the counter and the automatic flags change, and
    // bytes too short to hold the flags not at all.
    std::string cut = users.substr(0, 20);  // the first text's length points past the end
    EXPECT_FALSE(registry::parse_blob(cut));
    std::string expected = cut;
    expected[4] = 0;
    expected[5] = expected[6] = expected[7] = 0;
    expected[8] = static_cast<char>(registry::FLAG_DIRECT);
    EXPECT_EQ(registry::blob_through(cut, "127.0.0.1:12080", "<local>"), expected);
    for (const std::string& odd : {std::string(), std::string("\x46\0\0\0\x01\0\0\0\x09", 9)}) {
        EXPECT_FALSE(registry::parse_blob(odd));
        EXPECT_EQ(registry::blob_through(odd, "127.0.0.1:12080", "<local>"), odd);
    }
}

// A setup script or automatic detection would stay in charge of the manual proxy: both are off
// while connected, and come back exactly (the blob byte for byte, a missing value missing).
TEST(WindowsProxy, AutomaticSettingsAreOffWhileConnectedAndComeBackExactly) {
    struct Case {
        const char* what;
        std::optional<std::string> script;
        std::optional<std::string> blob;
    };
    const std::vector<Case> cases = {
        {"detection on (the system's default)", std::nullopt,
         connection_blob(7, registry::FLAG_DIRECT | registry::FLAG_DETECT, "", "", "")},
        {"a setup script", "http://wpad.corp/proxy.pac",
         connection_blob(42, registry::FLAG_DIRECT | registry::FLAG_SCRIPT, "", "",
                         "http://wpad.corp/proxy.pac")},
        {"both, with a manual proxy kept", "file://C:/pac/corp.pac",
         connection_blob(3, 0x0f, "proxy.corp:3128", "<local>", "file://C:/pac/corp.pac")},
        {"a script but no blob", "http://wpad.corp/proxy.pac", std::nullopt},
        {"nothing automatic, no blob", std::nullopt, std::nullopt},
        {"a blob of an unknown shape", std::nullopt, std::string("\x3c\0\0\0\x05\0\0\0\x09\0", 10)},
    };
    for (const Case& c : cases) {
        FakeRegistry store;
        store.dwords["ProxyEnable"] = 0;
        if (c.script) store.texts["AutoConfigURL"] = *c.script;
        if (c.blob) store.binaries["DefaultConnectionSettings"] = *c.blob;
        const auto texts = store.texts;
        const auto binaries = store.binaries;

        Json snap = registry::enable(store, "127.0.0.1", 12080, registry::default_bypass());
        EXPECT_FALSE(store.texts.contains("AutoConfigURL")) << c.what;
        EXPECT_EQ(store.binaries.contains("DefaultConnectionSettings"), c.blob.has_value())
            << c.what;
        if (c.blob && c.blob->size() >= 12) {
            const std::string& now = store.binaries["DefaultConnectionSettings"];
            EXPECT_EQ(now[8] & (registry::FLAG_SCRIPT | registry::FLAG_DETECT), 0) << c.what;
            EXPECT_NE(now.substr(4, 4), c.blob->substr(4, 4)) << c.what << ": the counter";
        }
        registry::restore(store, Json::parse(snap.dump()));  // as stored in the app folder
        EXPECT_EQ(store.texts, texts) << c.what;
        EXPECT_EQ(store.binaries, binaries) << c.what;
        EXPECT_EQ(store.dwords["ProxyEnable"], 0u) << c.what;
    }
}

// Turned on again by the user while connected, an automatic setting stays as they set it; what
// they did not touch comes back. A snapshot stored before the automatic parts were saved
// leaves them alone.
TEST(WindowsProxy, AnAutomaticSettingTheUserTurnedOnWhileConnectedStays) {
    const std::string users =
        connection_blob(9, registry::FLAG_DIRECT | registry::FLAG_DETECT, "", "", "");
    {
        FakeRegistry store;
        store.binaries["DefaultConnectionSettings"] = users;
        Json snap = registry::enable(store, "127.0.0.1", 12080, registry::default_bypass());
        // The user sets a script and ticks detection again in the system's dialog.
        store.texts["AutoConfigURL"] = "http://new.corp/proxy.pac";
        const std::string theirs =
            connection_blob(11, 0x0f, "127.0.0.1:12080", "<local>", "http://new.corp/proxy.pac");
        store.binaries["DefaultConnectionSettings"] = theirs;
        registry::restore(store, snap);
        EXPECT_EQ(store.texts["AutoConfigURL"], "http://new.corp/proxy.pac");
        // Their flags and script; the manual part the dialog carried over from this program's
        // proxy is the user's own again (none), so no dead local proxy is left in the blob.
        EXPECT_EQ(store.binaries["DefaultConnectionSettings"],
                  connection_blob(12, 0x0d, "", "", "http://new.corp/proxy.pac"));
        // The manual proxy is given back still: the user had none.
        EXPECT_FALSE(store.dwords.contains("ProxyEnable"));
        EXPECT_FALSE(store.texts.contains("ProxyServer"));
    }
    {
        // Changed while connected but left off (the system raised the counter): the user's
        // bytes come back.
        FakeRegistry store;
        store.binaries["DefaultConnectionSettings"] = users;
        Json snap = registry::enable(store, "127.0.0.1", 12080, registry::default_bypass());
        store.binaries["DefaultConnectionSettings"] = connection_blob(
            12, registry::FLAG_DIRECT | registry::FLAG_PROXY, "127.0.0.1:12080", "", "");
        registry::restore(store, snap);
        EXPECT_EQ(store.binaries["DefaultConnectionSettings"], users);
    }
    {
        FakeRegistry store;
        store.texts["AutoConfigURL"] = "http://wpad.corp/proxy.pac";
        store.binaries["DefaultConnectionSettings"] = users;
        registry::restore(store,
                          Json{{"ProxyEnable", 1}, {"ProxyServer", "a:1"}, {"ProxyOverride", ""}});
        EXPECT_EQ(store.texts["AutoConfigURL"], "http://wpad.corp/proxy.pac");
        EXPECT_EQ(store.binaries["DefaultConnectionSettings"], users);
        // A saved blob that is not hex digits is not this program's: nothing is written.
        Json odd = registry::snapshot(store);
        odd["DefaultConnectionSettings"] = "not hex";
        store.binaries["DefaultConnectionSettings"] = "x";
        registry::restore(store, odd);
        EXPECT_EQ(store.binaries["DefaultConnectionSettings"], "x");
    }
}

// A reconnect carries the automatic settings the user turned on while connected over to the
// new session: off again while connected, theirs at its end.
TEST(WindowsProxy, AReconnectCarriesTheUsersNewerAutomaticSettingsOver) {
    FakeRegistry store;
    store.binaries["DefaultConnectionSettings"] =
        connection_blob(4, registry::FLAG_DIRECT, "", "", "");
    Json snap = registry::enable(store, "127.0.0.1", 12080, registry::default_bypass());
    store.texts["AutoConfigURL"] = "http://new.corp/proxy.pac";
    store.binaries["DefaultConnectionSettings"] =
        connection_blob(6, 0x0b, "127.0.0.1:12080", "<local>", "");
    Json carried = Json::parse(registry::carry(store, snap).dump());
    registry::enable(store, "127.0.0.1", 12081, registry::default_bypass());
    EXPECT_FALSE(store.texts.contains("AutoConfigURL"));
    registry::restore(store, carried);
    EXPECT_EQ(store.texts["AutoConfigURL"], "http://new.corp/proxy.pac");
    EXPECT_EQ(store.binaries["DefaultConnectionSettings"],
              connection_blob(7, registry::FLAG_DIRECT | registry::FLAG_DETECT, "", "", ""));
    // Nothing turned on meanwhile: the snapshot is carried over as it was.
    Json again = registry::enable(store, "127.0.0.1", 12080, registry::default_bypass());
    EXPECT_EQ(registry::carry(store, again), again);
}

// ---- Linux: GNOME's settings ----

#if defined(__linux__)
TEST(GnomeProxy, EnableThenRestoreLeavesEveryValueAsItWas) {
    // The user's own unusual setting: another proxy, by hand, with a custom bypass list.
    test::set_users_own_proxy();
    const std::string before = test::proxy_settings_seen_by_others();
    EXPECT_EQ(local_target(), std::nullopt);

    Json snap = enable("127.0.0.1", 12080);
    EXPECT_EQ(local_target(), 12080);
    const std::string during = test::proxy_settings_seen_by_others();
    EXPECT_NE(during.find("org.gnome.system.proxy.https host '127.0.0.1'"), std::string::npos)
        << during;
    EXPECT_NE(during.find("'192.168.0.0/16'"), std::string::npos) << during;

    restore(snap);
    EXPECT_EQ(test::proxy_settings_seen_by_others(), before);
    EXPECT_EQ(local_target(), std::nullopt);

    // Keys the user never set come back to their defaults, not to copies of them.
    restore(nullptr);
    EXPECT_NE(test::proxy_settings_seen_by_others().find("org.gnome.system.proxy mode 'none'"),
              std::string::npos);
}

// A GUI loop runs on another thread (the window's) while the setting is changed and given back
// again and again: the settings store's file watch must never reload the file in the middle
// of a write, losing a value or freeing it under the writer.
TEST(GnomeProxy, AMainLoopElsewhereLosesNoWrite) {
    test::set_users_own_proxy();
    const std::string before = test::proxy_settings_seen_by_others();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread gui([loop] { g_main_loop_run(loop); });
    std::vector<std::string> differing;
    for (int round = 0; round < 40 && differing.empty(); ++round) {
        Json snap = enable("127.0.0.1", 12080 + round);
        restore(snap);
        const std::string after = test::proxy_settings_seen_by_others();
        if (after != before) differing.push_back("round " + std::to_string(round) + ":\n" + after);
    }
    g_main_loop_quit(loop);
    gui.join();
    g_main_loop_unref(loop);
    EXPECT_EQ(differing, std::vector<std::string>{}) << "before:\n" << before;
}

// The automatic mode with a PAC file's address is the user's setting as the manual one is:
// the manual mode takes over while connected and the automatic one comes back exactly.
TEST(GnomeProxy, TheAutomaticModeWithAScriptComesBackExactly) {
    test::reset_proxy_settings();
    test::set_users_auto_proxy("http://wpad.corp/proxy.pac");
    const std::string before = test::proxy_settings_seen_by_others();
    ASSERT_NE(before.find("mode 'auto'"), std::string::npos) << before;
    EXPECT_EQ(local_target(), std::nullopt);
    Json snap = enable("127.0.0.1", 12080);
    const std::string during = test::proxy_settings_seen_by_others();
    EXPECT_NE(during.find("org.gnome.system.proxy mode 'manual'"), std::string::npos) << during;
    EXPECT_EQ(local_target(), 12080);
    restore(Json::parse(snap.dump()));
    EXPECT_EQ(test::proxy_settings_seen_by_others(), before);
}

TEST(GnomeProxy, DefaultsComeBackAsDefaults) {
    // The tests of one program share the settings store, so values left by another test must go
    // before the defaults can be observed.
    test::reset_proxy_settings();
    const std::string before = test::proxy_settings_seen_by_others();
    Json snap = enable("127.0.0.1", 12081);
    // A key that was never set is saved as null, not as its default value, which lets restore()
    // tell the two apart.
    EXPECT_TRUE(snap["mode"].is_null()) << snap.dump();
    EXPECT_EQ(local_target(), 12081);
    restore(snap);
    EXPECT_EQ(test::proxy_settings_seen_by_others(), before);
}
#endif

}  // namespace
}  // namespace larkway::connection::sysproxy
