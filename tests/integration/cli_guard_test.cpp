// Engines started by `larkway` end with it, also when it is killed: a scan killed in the
// middle of its batch test leaves no engine behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "sim_internet.h"
#include "temp_home.h"
#include "wait_until.h"

extern char** environ;

namespace larkway {
namespace {

namespace fs = std::filesystem;

// Live processes whose program is `exe` (a zombie has no program any more).
std::vector<int> processes_of(const fs::path& exe) {
    std::vector<int> found;
    std::error_code ec;
    fs::path wanted = fs::weakly_canonical(exe, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_error;
        fs::path program = fs::read_symlink(entry.path() / "exe", link_error);
        if (!link_error && program == wanted) found.push_back(std::stoi(name));
    }
    return found;
}

using test::wait_until;

TEST(CliGuard, EnginesOfAKilledScanEndWithIt) {
    test::TempHome home;
    test::SimInternet net({.nodes = {{}, {}, {}, {}}});
    std::string list;
    for (const Node& node : net.records())
        list += "trojan://sim-secret@" + node.server + ":" + std::to_string(node.port) + "\n";
    net.web().route("/lists/a.txt", test::HttpReply::text(list));
    files::write_atomic(paths::sources_file(), net.web().url("/lists/a.txt") + "\n");
    paths::ensure_dirs();
    fs::copy_file(LARKWAY_STANDIN_PATH, paths::engine_file());
    fs::permissions(paths::engine_file(), static_cast<fs::perms>(0755));

    // The long hold keeps the batch's engine running while the program is killed.
    std::vector<std::string> words = {LARKWAY_CLI_PATH, "scan", "--no-discover", "--hold", "30"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t cli = 0;
    ASSERT_EQ(posix_spawn(&cli, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    bool started = wait_until([&] { return !processes_of(paths::engine_file()).empty(); }, 30.0);
    ::kill(cli, SIGKILL);
    int status = 0;
    ::waitpid(cli, &status, 0);
    ASSERT_TRUE(started) << "the scan never started an engine";

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<int> left = processes_of(paths::engine_file());
    for (int pid : left) ::kill(pid, SIGKILL);  // leave nothing running whatever the outcome
    EXPECT_TRUE(left.empty()) << left.size() << " engine(s) outlived the killed program";
}

}  // namespace
}  // namespace larkway
