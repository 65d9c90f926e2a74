// `larkway setup` run as a program, in an app folder of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cli_runner.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "engine/install.h"
#include "https_server.h"
#include "temp_home.h"
#include "test_ca.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

using test::CliRun;

CliRun run_setup(const std::string& args = "") {
    return test::run_cli(LARKWAY_CLI_PATH, "setup " + args);
}

// A loopback port that refuses connections: bound (so nobody else takes it) but never listening.
class ClosedPort {
  public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

void set_endpoints(const Json& endpoints) {
    paths::ensure_dirs();
    files::write_atomic(paths::settings_file(), Json{{"endpoints", endpoints}}.dump());
}

TEST(CliSetup, UnreachableReleaseHostFailsClearlyAndWritesNoEngine) {
    test::TempHome home;
    ClosedPort closed;
    set_endpoints({{"releases", "https://127.0.0.1:" + std::to_string(closed.port())}});
    // A damaged earlier installation stays as it was: nothing replaces it half-way.
    files::write_atomic(paths::engine_file(), "old engine", 0755);

    CliRun run = run_setup();
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Скачиваю движок sing-box 1.13.19: https://127.0.0.1:" +
                              std::to_string(closed.port()) +
                              "/SagerNet/sing-box/releases/download/v1.13.19/"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Не удалось скачать движок: refused: "), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Движок установлен"), std::string::npos) << run.output;
    EXPECT_EQ(files::read(paths::engine_file()), "old engine");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(paths::bin_dir())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "sing-box");
    }
    EXPECT_EQ(entries, 1);
}

TEST(CliSetup, ExtraArgumentsAreRefusedWithUsage) {
    test::TempHome home;
    CliRun run = run_setup("now");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("использование: larkway setup"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(paths::engine_file()));
}

// Only a build configured with the test engine build accepts an archive made from the stand-in;
// the file beside the digests holds that archive.
TEST(CliSetup, InstallsTheTestEngineBuildFromAReleaseHost) {
#ifndef LARKWAY_TEST_ENGINE_BUILD
    GTEST_SKIP() << "not a test engine build";
#else
    fs::path digests = LARKWAY_TEST_ENGINE_DIGESTS;
    auto text = files::read(digests);
    if (!text) GTEST_SKIP() << "no " << digests;
    // In this build, this computer's row comes from the digests file.
    auto build = engine::engine_build();
    auto archive = files::read(digests.parent_path() / build.archive);
    ASSERT_TRUE(archive) << "the test build's archive lies beside " << digests;

    test::TempHome home;
    test::TestCa ca;
    test::HttpServer server({.tls = true, .cert = ca.issue()});
    server.route("/SagerNet/sing-box/releases/download/v1.13.19/" + build.archive,
                 test::HttpReply::text(*archive, "application/octet-stream"));
    set_endpoints(
        {{"releases", server.base_url()}, {"ca_bundle", ca.write_bundle(home.path()).string()}});

    CliRun run = run_setup();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Движок установлен: " + paths::engine_file().string()),
              std::string::npos)
        << run.output;
    EXPECT_EQ(engine::engine_path(), paths::engine_file());
    // A second run finds the verified engine and downloads nothing.
    CliRun again = run_setup();
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("уже установлен и проверен"), std::string::npos) << again.output;
    EXPECT_EQ(server.requests().size(), 1u);
#endif
}

}  // namespace
}  // namespace larkway
