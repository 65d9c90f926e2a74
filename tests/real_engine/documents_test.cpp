// Every document the program gives the engine, as the real engine's own `check` judges it.
// (The stand-in's check only looks for the fields it knows; it cannot tell what the real
// engine refuses, such as a DNS section without a default resolver.)
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json_text.h"
#include "core/temp_file.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/process.h"
#include "temp_home.h"

namespace larkway::engine {
namespace {

const std::filesystem::path kEngine = LARKWAY_REAL_ENGINE_PATH;

// The engine's verdict: empty when it accepts the document, its error text otherwise.
std::string refusal(const Json& doc) {
    files::TempFile file(json_text::compact_ascii(doc));
    RunResult result = run(check_command(kEngine, file.path()),
                           StartOptions{Output::Discard, Output::Capture}, 60.0);
    if (result.exit_code == 0) return "";
    return "exit " + std::to_string(result.exit_code) + ": " + result.err;
}

std::string generated_key(const char* which) {
    RunResult result = run({kEngine.string(), "generate", "wg-keypair"},
                           StartOptions{Output::Capture, Output::Discard}, 30.0);
    std::string_view out = result.out;
    size_t at = out.find(std::string(which) + ": ");
    if (at == std::string_view::npos) return "";
    out.remove_prefix(at + std::string_view(which).size() + 2);
    return std::string(out.substr(0, out.find('\n')));
}

Node trojan(const std::string& server) {
    Node n;
    n.protocol = "trojan";
    n.server = server;
    n.port = 443;
    n.name = server;
    n.outbound = {{"type", "trojan"},
                  {"server", server},
                  {"server_port", 443},
                  {"password", "secret"},
                  {"tls", {{"enabled", true}, {"server_name", server}}}};
    return n;
}

// A WireGuard endpoint as the second hop's profile makes it, its peer given by name or address.
Json hop(const std::string& peer) {
    return {{"type", "wireguard"},
            {"tag", "hop2"},
            {"mtu", 1280},
            {"address", Json::array({"172.16.0.2/32"})},
            {"private_key", generated_key("PrivateKey")},
            {"peers", Json::array({{{"address", peer},
                                    {"port", 2408},
                                    {"public_key", generated_key("PublicKey")},
                                    {"allowed_ips", Json::array({"0.0.0.0/0", "::/0"})}}})},
            {"detour", POOL_TAG}};
}

TEST(RealEngineDocuments, EveryConnectionDocumentIsAccepted) {
    test::TempHome home;
    const std::vector<Node> nodes = {trojan("node.example"), trojan("127.0.0.7")};
    const LogFile log = home.path() / "run" / "sing-box.log";
    struct Case {
        const char* name;
        Json doc;
    };
    const Case cases[] = {
        {"proxy", connect_config(nodes, 12080, Mode::proxy, log)},
        {"proxy + hop by name",
         connect_config(nodes, 12080, Mode::proxy, log, "3m", hop("peer.example"))},
        {"proxy + hop by address",
         connect_config(nodes, 12080, Mode::proxy, log, "3m", hop("127.0.0.9"))},
        {"tun", connect_config(nodes, 12080, Mode::tun, log)},
        {"tun + hop", connect_config(nodes, 12080, Mode::tun, log, "3m", hop("peer.example"))},
        {"blocking proxy", blocking_config(12080, Mode::proxy, log)},
        {"blocking tun", blocking_config(12080, Mode::tun, log)},
        {"batch", batch_test_config(nodes, {20001, 20002})},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.doc), "") << c.name;
}

TEST(RealEngineDocuments, TheHopCarriesTheNamesItsTrafficAsksFor) {
    // The hop's endpoint resolves every destination name through the engine's DNS: its final
    // server must go through the hop, and the peer's own name through the pool, never the
    // computer's resolver.
    const Json doc = connect_config({trojan("node.example")}, 12080, Mode::proxy, std::nullopt,
                                    "3m", hop("peer.example"));
    ASSERT_EQ(refusal(doc), "");
    const Json& dns = doc["dns"];
    const Json* final_server = nullptr;
    const Json* peer_server = nullptr;
    for (const Json& server : dns["servers"]) {
        if (server["tag"] == dns["final"]) final_server = &server;
        if (server["tag"] == doc["endpoints"][0]["domain_resolver"]["server"])
            peer_server = &server;
    }
    ASSERT_NE(final_server, nullptr);
    ASSERT_NE(peer_server, nullptr);
    EXPECT_EQ((*final_server)["detour"], "hop2");
    EXPECT_EQ((*peer_server)["detour"], POOL_TAG);
    EXPECT_NE((*peer_server)["type"], "local");
}

}  // namespace
}  // namespace larkway::engine
