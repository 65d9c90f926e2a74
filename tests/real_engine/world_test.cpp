// The real-protocol world itself: its servers (the server engine, obfs-server, the hop's
// peer) never outlive a test program that crashes or is killed, so a failed run leaves no
// engine holding ports for the next one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "engine/process_guard.h"
#include "real_world.h"
#include "sim_process.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

constexpr const char* PIDS_ENV = "LARKWAY_TEST_WORLD_PIDS";

TEST(RealWorldProcesses, NoServerOutlivesAKilledTestProgram) {
    if (const char* pids_file = std::getenv(PIDS_ENV)) {
        // The program to be killed: it makes a world, says which processes serve it, dies.
        test::TempHome home;
        test::RealWorld world({.nodes = {{.protocol = test::RealProtocol::trojan_tls},
                                         {.protocol = test::RealProtocol::shadowsocks_obfs}},
                               .wireguard_peer = true});
        std::string text;
        for (int pid : world.process_ids()) text += std::to_string(pid) + "\n";
        files::write_atomic(pids_file, text);
        ::raise(SIGKILL);
    }
    test::TempHome home;
    const fs::path pids_file = home.path() / "world-pids.txt";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    test::ProcessResult r = test::run_process(
        {fs::read_symlink("/proc/self/exe").string(),
         std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
        {{PIDS_ENV, pids_file.string()}}, 120.0);
    ASSERT_FALSE(r.timed_out);
    const std::string text = files::read(pids_file).value_or("");
    std::vector<int> pids;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        pids.push_back(std::stoi(text.substr(at, end - at)));
        at = end + 1;
    }
    // The server engine, the obfs server and the hop's peer.
    ASSERT_EQ(pids.size(), 3u) << r.out << r.err;
    for (int pid : pids)
        EXPECT_TRUE(test::wait_until([&] { return !engine::process_guard::alive(pid); }, 20.0))
            << "process " << pid << " outlived the killed test program";
}

}  // namespace
}  // namespace larkway
