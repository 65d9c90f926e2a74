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
    std::string port = "0";
};

struct FakeService {
    FakeProxy web, secure;
    std::vector<std::string> bypass;
};

// Answers networksetup's commands from its own table of services, as the tool prints them.
class FakeNetworkSetup {
  public:
    std::vector<std::pair<std::string, FakeService>> services;  // in the system's order
    std::vector<std::string> disabled;                          // listed with "*"
    std::vector<std::vector<std::string>> calls;                // without the tool's path
    std::string fail_on;  // a first argument that fails with an error text

    engine::CommandRunner runner() {
        return [this](const std::vector<std::string>& argv, double) { return answer(argv); };
    }

    FakeService& service(const std::string& name) {
        for (auto& [n, s] : services)
            if (n == name) return s;
        throw std::logic_error("no service " + name);
    }

    // The calls that name a service.
    std::vector<std::vector<std::string>> calls_for(const std::string& name) const {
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
    tool.service("Wi-Fi").secure.port = "80a";
    EXPECT_EQ(ns.read_proxy("Wi-Fi", "securewebproxy")["port"], 0);
    EXPECT_EQ(ns.bypass("Wi-Fi"), std::vector<std::string>{"*.corp"});
    EXPECT_TRUE(ns.bypass("USB 10/100 LAN").empty());  // the tool's "aren't any" sentence

    // The first enabled local proxy, web before secure, service by service.
    EXPECT_EQ(ns.local_target(), 12080);
    tool.service("USB 10/100 LAN").secure.enabled = false;
    EXPECT_EQ(ns.local_target(), std::nullopt);
    tool.service("Wi-Fi").web.server = "::1";
    EXPECT_EQ(ns.local_target(), 8080);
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
    const auto before = tool.services;
    networksetup::NetworkSetup ns(tool.runner());

    Json snap = ns.enable("127.0.0.1", 12080, networksetup::default_bypass());
    for (const auto& [name, s] : tool.services) {
        EXPECT_TRUE(s.web.enabled && s.secure.enabled) << name;
        EXPECT_EQ(s.web.server + ":" + s.web.port, "127.0.0.1:12080") << name;
        EXPECT_EQ(s.secure.server + ":" + s.secure.port, "127.0.0.1:12080") << name;
        EXPECT_EQ(s.bypass.size(), 8u) << name;
    }
    EXPECT_EQ(snap["services"]["Wi-Fi"]["web"],
              (Json{{"enabled", false}, {"server", "proxy.corp"}, {"port", 3128}}));
    EXPECT_EQ(snap["services"]["Wi-Fi"]["bypass"], Json::array());

    // Meanwhile a service appeared and one of the saved ones went away.
    tool.services.push_back(
        {"Thunderbolt Bridge", {{true, "127.0.0.1", "12080"}, {}, {"keep.me"}}});
    auto ethernet = tool.services[1];
    tool.services.erase(tool.services.begin() + 1);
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
    EXPECT_TRUE(tool.calls_for("Ethernet").empty());
    // A disabled service is never touched.
    EXPECT_TRUE(tool.calls_for("Bluetooth PAN").empty());

    // Put back, Ethernet too comes back exactly.
    tool.services.insert(tool.services.begin() + 1, ethernet);
    ns.restore(snap);
    EXPECT_EQ(tool.service("Ethernet").web.server, "10.0.0.1");
    EXPECT_TRUE(tool.service("Ethernet").secure.enabled);
    EXPECT_EQ(tool.service("Ethernet").secure.port, "8443");
    EXPECT_EQ(tool.service("Ethernet").bypass, before[1].second.bypass);

    // Without a snapshot every listed service ends with both proxies off.
    ns.restore(nullptr);
    for (const auto& [name, s] : tool.services)
        EXPECT_FALSE(s.web.enabled || s.secure.enabled) << name;
}

TEST(MacProxy, AFailingCallSaysWhichAndWhy) {
    FakeNetworkSetup tool;
    tool.services = {{"Wi-Fi", {}}};
    tool.fail_on = "-setwebproxy";
    networksetup::NetworkSetup ns(tool.runner());
    try {
        ns.enable("127.0.0.1", 12080, networksetup::default_bypass());
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(),
                     "networksetup -setwebproxy: ** Error: The parameters were not valid.");
    }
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
    void notify() override { ++notified; }
};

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
    EXPECT_EQ(registry::local_target(store), std::nullopt);
}

TEST(WindowsProxy, EnableThenRestoreBringsBackTheValuesExactly) {
    FakeRegistry store;
    store.dwords["ProxyEnable"] = 1;
    store.texts["ProxyServer"] = "proxy.corp:3128";  // ProxyOverride missing
    Json snap = registry::enable(store, "127.0.0.1", 12080, registry::default_bypass());
    EXPECT_EQ(snap, (Json{{"ProxyEnable", 1},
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
              (Json{{"ProxyEnable", 0}, {"ProxyServer", ""}, {"ProxyOverride", ""}}));
    // A field missing from a snapshot counts as 0 or "".
    registry::restore(store, Json{{"ProxyServer", "a:1"}});
    EXPECT_EQ(registry::snapshot(store),
              (Json{{"ProxyEnable", 0}, {"ProxyServer", "a:1"}, {"ProxyOverride", ""}}));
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

TEST(GnomeProxy, DefaultsComeBackAsDefaults) {
    test::reset_proxy_settings();
    const std::string before = test::proxy_settings_seen_by_others();
    Json snap = enable("127.0.0.1", 12081);
    EXPECT_TRUE(snap["mode"].is_null()) << snap.dump();
    EXPECT_EQ(local_target(), 12081);
    restore(snap);
    EXPECT_EQ(test::proxy_settings_seen_by_others(), before);
}
#endif

}  // namespace
}  // namespace larkway::connection::sysproxy
