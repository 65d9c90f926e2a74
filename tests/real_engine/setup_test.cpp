// `larkway setup --from` with the real engine packed as the release archive: the test engine
// build accepts it by its digests and the installed engine runs. The stand-in tier covers the
// refusals (tampered copies, wrong archives) and the download.
#include <gtest/gtest.h>

#include "cli_runner.h"
#include "core/files.h"
#include "core/paths.h"
#include "engine/install.h"
#include "engine/process.h"
#include "real_world.h"
#include "temp_home.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

std::string shell_word(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(RealSetup, TheRealEngineInstallsFromItsArchiveAndRuns) {
    test::TempHome home;
    test::UseRealEngine accept(false);
    // The stand-in's archive is not this build's engine while the real one is chosen.
    const fs::path standin = fs::path(LARKWAY_BUILD_DIR) / test::real_engine_archive().filename();
    test::CliRun refused = test::run_cli(LARKWAY_CLI_PATH, "setup --from " + shell_word(standin));
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_FALSE(fs::exists(paths::engine_file()));

    test::CliRun run =
        test::run_cli(LARKWAY_CLI_PATH, "setup --from " + shell_word(test::real_engine_archive()));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Движок установлен: " + paths::engine_file().string() +
                              "\nsing-box version 1.13.19"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(engine::file_sha256(paths::engine_file()),
              engine::file_sha256(LARKWAY_REAL_ENGINE_PATH));
    EXPECT_EQ(engine::engine_path(), paths::engine_file());
    auto version =
        engine::run({paths::engine_file().string(), "version"},
                    engine::StartOptions{engine::Output::Capture, engine::Output::Discard}, 30.0);
    EXPECT_EQ(version.out.rfind("sing-box version 1.13.19\n", 0), 0u) << version.out;
}

}  // namespace
}  // namespace larkway
