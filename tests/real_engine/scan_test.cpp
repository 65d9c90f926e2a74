// The scan as a user runs it, with the real engine as larkway's engine against real protocol
// servers (the world's server engine) in front of the simulated internet's nodes: every
// protocol and behaviour must be judged as it is. The stand-in tier covers the same checks
// against SOCKS5 nodes, plus what the real engine cannot show cheaply (hangs, crashes).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "real_world.h"
#include "temp_home.h"

namespace larkway {
namespace {

using test::NodeBehaviour;
using test::RealProtocol;

struct Case {
    RealProtocol protocol;
    test::SimNodeSpec node;
    bool alive;
    std::optional<bool> udp = std::nullopt, ports = std::nullopt, local = std::nullopt;
};

TEST(RealScan, EveryProtocolAndBehaviourIsJudgedRight) {
    test::TempHome home;
    std::vector<Case> cases;
    // Every protocol alive, each from a country of its own.
    const char* countries[] = {"DE", "NL", "FI", "SE", "PL", "FR", "LV", "EE"};
    size_t k = 0;
    for (RealProtocol p : test::all_real_protocols())
        cases.push_back({p, {.country = countries[k++ % 8]}, true, true, true});
    cases.push_back({RealProtocol::trojan_tls, {.behaviour = NodeBehaviour::dead}, false});
    cases.push_back(
        {RealProtocol::hysteria2_salamander, {.behaviour = NodeBehaviour::dead}, false});
    cases.push_back({RealProtocol::trojan_tls, {.behaviour = NodeBehaviour::health_403}, false});
    cases.push_back({RealProtocol::vless_reality_vision,
                     {.behaviour = NodeBehaviour::no_udp},
                     true,
                     false,
                     true});
    cases.push_back({RealProtocol::hysteria2_salamander,
                     {.behaviour = NodeBehaviour::no_udp},
                     true,
                     false,
                     true});
    cases.push_back(
        {RealProtocol::shadowsocks_2022, {.behaviour = NodeBehaviour::no_udp}, true, false, true});
    cases.push_back(
        {RealProtocol::vmess_ws_tls, {.behaviour = NodeBehaviour::cut_8080}, true, true, false});
    cases.push_back({RealProtocol::vless_ws_tls,
                     {.behaviour = NodeBehaviour::blocks_sites, .country = "RU"},
                     true,
                     true,
                     true,
                     false});
    cases.push_back({RealProtocol::shadowsocks_aead, {.country = "RU"}, true, true, true, true});
    cases.push_back(
        {RealProtocol::shadowsocks_obfs, {.behaviour = NodeBehaviour::no_udp}, true, false, true});

    test::RealWorldOptions options;
    for (const Case& c : cases) options.nodes.push_back({c.protocol, c.node});
    test::RealWorld world(options);
    test::UseRealEngine engine;
    // The obfs node's link without its plugin: the same server, spoken to without the
    // obfuscation obfs-server expects, carries nothing.
    std::string plain;
    for (size_t i = 0; i < cases.size() && plain.empty(); ++i) {
        if (cases[i].protocol != RealProtocol::shadowsocks_obfs) continue;
        plain = world.link(i);
        plain = plain.substr(0, plain.find("/?plugin=")) + "#plain-ss-to-obfs";
    }
    ASSERT_FALSE(plain.empty());
    world.net().web().route("/real.txt",
                            test::HttpReply::text(world.subscription() + plain + "\n"));
    files::write_atomic(paths::sources_file(), world.net().web().url("/real.txt") + "\n");

    test::CliRun scan = test::run_cli(LARKWAY_CLI_PATH, "scan --hold 0 --no-discover");
    ASSERT_EQ(scan.status, 0) << scan.output;

    std::map<std::string, Result> by_name;
    for (const Result& r : state::load_results().results) by_name[r.name] = r;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(world.link(i));
        // A dead node the prefilter dropped has no result; any result it has says dead.
        auto it = std::find_if(by_name.begin(), by_name.end(), [&](const auto& kv) {
            return kv.first.rfind("rw-" + std::to_string(i) + " ", 0) == 0;
        });
        if (!c.alive) {
            if (it != by_name.end()) {
                EXPECT_FALSE(it->second.alive) << it->second.error;
            }
            continue;
        }
        ASSERT_NE(it, by_name.end()) << scan.output;
        const Result& r = it->second;
        EXPECT_TRUE(r.alive) << r.error;
        EXPECT_EQ(r.country, c.node.country);
        EXPECT_EQ(r.exit_ip, world.net().node(i).address());
        EXPECT_EQ(r.udp_ok, c.udp);
        EXPECT_EQ(r.ports_ok, c.ports);
        EXPECT_EQ(r.local_ok, c.local);
    }
    auto without_plugin = by_name.find("plain-ss-to-obfs");
    if (without_plugin != by_name.end()) EXPECT_FALSE(without_plugin->second.alive);
    // Nothing the checks asked for left this computer but through a node: the only direct
    // requests are the list fetches.
    EXPECT_EQ(world.net().direct_requests(), world.net().web().requests().size());
    EXPECT_GT(world.net().health().count("/generate_204"), 0u);
}

// The hold: a node whose far side dies a moment after its first check is cut (as DPI cuts a
// connection it has recognised), a node that lives on stays, over TCP and over QUIC.
TEST(RealScan, TheHoldCutsANodeThatDiesAfterItsFirstCheck) {
    test::TempHome home;
    test::RealWorld world({.nodes = {
                               {RealProtocol::vless_reality_vision,
                                {.behaviour = NodeBehaviour::dying, .die_after_s = 3.0}},
                               {RealProtocol::hysteria2_salamander,
                                {.behaviour = NodeBehaviour::dying, .die_after_s = 3.0}},
                               {RealProtocol::trojan_tls, {}},
                               {RealProtocol::hysteria2, {}},
                           }});
    test::UseRealEngine engine;
    world.net().web().route("/real.txt", test::HttpReply::text(world.subscription()));
    files::write_atomic(paths::sources_file(), world.net().web().url("/real.txt") + "\n");

    test::CliRun scan = test::run_cli(LARKWAY_CLI_PATH, "scan --hold 6 --no-discover");
    ASSERT_EQ(scan.status, 0) << scan.output;
    std::map<std::string, Result> by_prefix;
    for (const Result& r : state::load_results().results)
        by_prefix[r.name.substr(0, r.name.find(' '))] = r;
    ASSERT_EQ(by_prefix.size(), 4u) << scan.output;
    for (const char* cut : {"rw-0", "rw-1"}) {
        SCOPED_TRACE(cut);
        const Result& r = by_prefix[cut];
        EXPECT_FALSE(r.alive);
        EXPECT_FALSE(r.stable);
        EXPECT_EQ(r.error, "оборвался через 6с (похоже на DPI)");
    }
    for (const char* kept : {"rw-2", "rw-3"}) {
        SCOPED_TRACE(kept);
        const Result& r = by_prefix[kept];
        EXPECT_TRUE(r.alive) << r.error;
        EXPECT_TRUE(r.stable);
    }
    EXPECT_GT(world.net().node(0).resets() + world.net().node(1).resets(), 0u);
}

}  // namespace
}  // namespace larkway
