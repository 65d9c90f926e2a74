// The test app folder's teardown: an engine still running from the folder as it goes (one a
// test left connected) is ended, and the leak is reported on standard error and in the run's
// leak log; processes of other folders are left alone.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/config.h"
#include "engine/runtime.h"
#include "scoped_env.h"
#include "temp_home.h"
#include "wait_until.h"

extern char** environ;

namespace larkway::test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reaps our own child once it has ended; false when it still runs after `seconds`.
bool ended(int pid, double seconds) {
    return wait_until([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, seconds);
}

// The engine stand-in detached on a connection document inside the folder, as the connector
// starts it; returns once its port is open.
int engine_in(const fs::path& home) {
    int port = engine::free_ports(1).front();
    int pid = engine::spawn_detached(LARKWAY_STANDIN_PATH, engine::blocking_config(port),
                                     home / "run" / "active.json", /*tied=*/false);
    EXPECT_TRUE(engine::wait_port(port, 20.0));
    return pid;
}

// A program run from the folder: the engine file installed there (here a copy of sleep).
int installed_engine(const fs::path& home) {
    fs::create_directories(home / "bin");
    fs::copy_file("/bin/sleep", home / "bin" / "sing-box");
    std::string exe = (home / "bin" / "sing-box").string();
    const char* argv[] = {exe.c_str(), "60", nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

// A program whose only tie to the folder is LARKWAY_HOME in the environment it started with,
// as the process guard's watcher shells have.
int program_with_home() {
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

TEST(TempHomeTeardown, EndsWhatStillRunsFromTheFolderAndSaysSo) {
    struct Case {
        const char* what;
        std::function<int(const fs::path&)> start;
        const char* command;  // what the report names
    };
    const Case cases[] = {{"engine on a document", engine_in, "run -c "},
                          {"installed engine", installed_engine, "/bin/sing-box 60"}};
    TempHome scratch;  // the leak log lives outside the folders that go
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path log = scratch.path() / (std::to_string(&c - cases) + ".log");
        ScopedEnv leak_log("LARKWAY_LEFT_PROCESSES_LOG", log.string());
        fs::path folder;
        int pid = 0;
        ::testing::internal::CaptureStderr();
        {
            TempHome home;
            folder = home.path();
            pid = c.start(folder);
            ASSERT_GT(pid, 0);
        }
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ended(pid, 5.0)) << "pid " << pid << " outlived its app folder";
        for (const std::string& text : {read(log), said}) {
            EXPECT_NE(text.find("pid " + std::to_string(pid)), std::string::npos) << text;
            EXPECT_NE(text.find(folder.string()), std::string::npos) << text;
            EXPECT_NE(text.find(c.command), std::string::npos) << text;
            EXPECT_NE(text.find("TempHomeTeardown.EndsWhatStillRunsFromTheFolderAndSaysSo"),
                      std::string::npos)
                << text;
        }
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST(TempHomeTeardown, QuietWhenNothingRunsFromTheFolder) {
    TempHome scratch;
    fs::path log = scratch.path() / "leaks.log";
    ScopedEnv leak_log("LARKWAY_LEFT_PROCESSES_LOG", log.string());
    // A process of another folder is none of this folder's business, and neither is one that
    // only has the folder as its app folder.
    TempHome other;
    int elsewhere = engine_in(other.path());
    int with_home = 0;
    {
        TempHome home;
        with_home = program_with_home();
        EXPECT_TRUE(end_processes_of(home.path()).empty());
    }
    EXPECT_FALSE(fs::exists(log)) << read(log);
    for (int pid : {elsewhere, with_home}) {
        EXPECT_FALSE(ended(pid, 0.2)) << "pid " << pid << " was ended";
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(ended(pid, 5.0));
    }
}

}  // namespace
}  // namespace larkway::test
