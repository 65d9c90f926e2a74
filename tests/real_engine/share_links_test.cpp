// Every outbound of the share-link table (tests/support/lib/share_link_cases.h) goes through
// the real engine's own configuration check, which builds each outbound as a connection would:
// keys, fingerprints, port ranges, plugins and transports are judged by the engine itself, not
// by what the parser's tests expect. The stand-in cannot judge these.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json_text.h"
#include "engine/process.h"
#include "share_link_cases.h"
#include "sources/parsers.h"
#include "temp_home.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

struct Checked {
    bool accepted = false;
    std::string output;
};

// The engine's check of a document holding this one outbound.
Checked engine_check(const fs::path& dir, const Json& outbound) {
    Json doc = Json::object();
    doc["log"] = Json{{"disabled", true}};
    Json tagged = outbound;
    tagged["tag"] = "node";
    doc["outbounds"] = Json::array({tagged});
    const fs::path file = dir / "check.json";
    std::ofstream(file, std::ios::binary) << json_text::indented(doc, 2);
    auto result =
        engine::run({LARKWAY_REAL_ENGINE_PATH, "check", "-c", file.string()},
                    engine::StartOptions{engine::Output::Capture, engine::Output::Capture}, 60.0);
    return {result.exit_code == 0 && !result.timed_out, result.out + result.err};
}

class EngineCheck : public testing::Test {
  protected:
    void SetUp() override { dir_ = test::make_temp_dir("larkway-links-"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(EngineCheck, AcceptsEveryOutboundOfTheShareLinkTable) {
    for (const auto& c : test::share_link_cases()) {
        auto node = sources::parse_uri(c.link);
        ASSERT_TRUE(node.has_value()) << c.what;
        Checked checked = engine_check(dir_, node->outbound);
        EXPECT_TRUE(checked.accepted) << c.what << "\n"
                                      << node->outbound.dump() << "\n"
                                      << checked.output;
    }
}

// What the parser used to write, refused by the same check: the check above can fail.
TEST_F(EngineCheck, RefusesWhatLinksUsedToBeTakenAs) {
    const Json refused[] = {
        Json::parse(R"({"type":"vless","server":"v.example","server_port":443,
            "uuid":"bf000d23-0752-40b4-affe-68f7707a9661","tls":{"enabled":true,
            "utls":{"enabled":true,"fingerprint":"Chrome"}}})"),
        Json::parse(R"({"type":"hysteria2","server":"h.example","server_port":443,
            "server_ports":["20000-30000"],"password":"p","tls":{"enabled":true}})"),
        Json::parse(R"({"type":"shadowsocks","server":"s.example","server_port":1,
            "method":"2022-blake3-aes-128-gcm","password":"oRBX7n+Pq2ZcS+d0Q3rWw=="})"),
        Json::parse(R"({"type":"vless","server":"v.example","server_port":443,
            "uuid":"bf000d23-0752-40b4-affe-68f7707a9661","transport":{"type":"quic"}})"),
    };
    for (const Json& outbound : refused) {
        Checked checked = engine_check(dir_, outbound);
        EXPECT_FALSE(checked.accepted) << outbound.dump();
        EXPECT_NE(checked.output.find("outbound[0]"), std::string::npos) << checked.output;
    }
}

}  // namespace
}  // namespace larkway
