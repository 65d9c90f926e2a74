#include "engine/process_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "process_helpers.h"

namespace larkway::engine::process_guard {
namespace {

namespace fs = std::filesystem;

using testhelp::gone;
using testhelp::ProcessTracker;
using testhelp::Scratch;
using testhelp::slurp;
using testhelp::wait_until;
using testhelp::watchers_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Owner mode: started by a test as a separate copy of this program, the process plays the
// application. It turns the guard on, starts an engine, ties it, reports the engine's ID
// in the file named by the variable and waits to be killed. It runs before the test main,
// so it needs nothing of the test framework.
constexpr const char* OWNER_ENV = "LARKWAY_GUARD_TEST_OWNER_OUT";

// Reports through the file, not the exit code: a refused tie writes -1, so the waiting test fails
// at once on a non-positive ID. After an exception before the rename no file appears, and the
// test's wait runs out instead.
[[noreturn]] void run_owner(const char* out_path) {
    int code = 0;
    try {
        // Has to precede adopt, which returns false and starts no watcher while the guard is off.
        enable();
        Process engine = Process::start({"/bin/sleep", "30"});
        if (!adopt(engine.pid())) code = 3;
        std::string tmp = std::string(out_path) + ".tmp";
        // The temporary stream closes at the end of this statement, so the text is complete before
        // the rename. Renaming within one folder is atomic: a test polling for the final name
        // can't read half an ID.
        std::ofstream(tmp) << (code == 0 ? engine.pid() : -1);
        std::rename(tmp.c_str(), out_path);
        // Killed by the test long before this ends; the bound only keeps a broken test from
        // leaving the owner around.
        std::this_thread::sleep_for(std::chrono::seconds(20));
    } catch (...) {
        code = 2;
    }
    // Leaves without static destructors or exit handlers, since this runs in the middle of static
    // initialisation, before the program is fully set up.
    std::_Exit(code);
}

// Exists for its side effect only. With the variable set the initialiser never returns, so no test
// runs in that process; otherwise the value is false and start-up goes on.
[[maybe_unused]] const bool owner_mode = [] {
    if (const char* out = std::getenv(OWNER_ENV)) run_owner(out);
    return false;
}();

TEST(ProcessGuardParsing, PsListing) {
    // Two numbers and a command make a row. The heading, the parent "abc", the negative ID, the
    // row without a command and the blank line are dropped. The command runs to the end of the
    // line, so the space in "Free VPN" doesn't cut it, and its last path component becomes the
    // name. Trailing blanks and the carriage return go, and a last line without a newline still
    // counts.
    const std::string listing =
        "  PID  PPID COMM\n"
        "    1     0 /sbin/launchd\n"
        "  123     1 /Applications/Free VPN/Contents/bin/sing-box\n"
        "\t456\t123\t/usr/sbin/cfprefsd  \r\n"
        "  789   abc /bin/zsh\n"
        "  -5     1 /bin/bad\n"
        "  321     1\n"
        "\n"
        "99999 1 kernel_task";
    EXPECT_THAT(
        detail::parse_ps(listing),
        ElementsAre(ProcessEntry{1, 0, "launchd"}, ProcessEntry{123, 1, "sing-box"},
                    ProcessEntry{456, 123, "cfprefsd"}, ProcessEntry{99999, 1, "kernel_task"}));
}

TEST(ProcessGuardParsing, PsThroughTheRunnerSeam) {
    larkway::test::TempHome home;  // a failed listing is logged
    std::vector<std::string> seen_argv;
    double seen_timeout = 0;
    // Builds a fake runner that records its arguments and gives a fixed answer. The result is
    // captured by copy because the parameter is gone once this lambda returns, while the recording
    // variables live as long as the test.
    auto answering = [&](RunResult result) {
        return [&, result](const std::vector<std::string>& argv, double timeout) {
            seen_argv = argv;
            seen_timeout = timeout;
            return result;
        };
    };
    RunResult ok;
    ok.exit_code = 0;
    ok.out = "  123     1 /Applications/x/bin/sing-box\n";
    EXPECT_THAT(detail::ps_processes(answering(ok)), ElementsAre(ProcessEntry{123, 1, "sing-box"}));
    EXPECT_THAT(seen_argv, ElementsAre("/bin/ps", "-axo", "pid=,ppid=,comm="));
    EXPECT_EQ(seen_timeout, 10.0);

    // Both bad results are copies that still hold a valid row, so an empty list must come from the
    // exit code or the timeout, not from a lack of text.
    RunResult failed = ok;
    failed.exit_code = 1;
    EXPECT_THAT(detail::ps_processes(answering(failed)), IsEmpty());
    RunResult slow = ok;
    slow.timed_out = true;
    slow.exit_code = -9;
    EXPECT_THAT(detail::ps_processes(answering(slow)), IsEmpty());
    // A program that can't be started shows up as an exception, which ps_processes has to turn
    // into an empty list.
    auto missing = [](const std::vector<std::string>&, double) -> RunResult {
        throw std::system_error(ENOENT, std::generic_category(), "/bin/ps");
    };
    EXPECT_THAT(detail::ps_processes(missing), IsEmpty());
}

TEST(ProcessGuardParsing, ProcStat) {
    // The name may itself hold spaces and parentheses, so it ends at the last closing one: the
    // second line gives "a (weird) name" and parent 5. A line that stops after the state has no
    // parent and gives nothing.
    EXPECT_EQ(detail::parse_proc_stat("123 (sing-box) S 1 123 123 0 -1 4194560"),
              (ProcessEntry{123, 1, "sing-box"}));
    EXPECT_EQ(detail::parse_proc_stat("77 (a (weird) name) R 5 77 77"),
              (ProcessEntry{77, 5, "a (weird) name"}));
    EXPECT_EQ(detail::parse_proc_stat("garbage"), std::nullopt);
    EXPECT_EQ(detail::parse_proc_stat("12 (x) S"), std::nullopt);
}

TEST(ProcessGuardParsing, ProcStartTime) {
    const std::string tail = " S 1 123 123 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 ";
    struct Case {
        std::string text;
        std::optional<std::string> start;
    } cases[] = {
        {"123 (sing-box)" + tail + "8812345 1000 20 0", "8812345"},
        // A name that holds ") " itself: the fields start after the last parenthesis.
        {"77 (a) 1 2 (b) c)" + tail + "42 1000", "42"},
        // Beyond an int's range after months of uptime.
        {"5 (x)" + tail + "98765432109", "98765432109"},
        {"5 (x)" + tail, std::nullopt},  // cut short
        {"5 (x)" + tail + "-3", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::parse_proc_start(c.text), c.start) << c.text;
}

TEST(ProcessGuardParsing, StartTimeIsTheKernelsField) {
    std::string stat = slurp("/proc/self/stat");
    EXPECT_EQ(detail::start_time(::getpid()), detail::parse_proc_start(stat));
    ASSERT_TRUE(detail::start_time(::getpid()));
    EXPECT_EQ(detail::start_time(999999999), std::nullopt);
    EXPECT_EQ(detail::start_time(0), std::nullopt);
}

TEST(ProcessGuardParsing, LibprocMissingGivesNothing) {
    EXPECT_EQ(detail::libproc_path(::getpid(), "/nonexistent/libproc.dylib"), std::nullopt);
}

TEST(ProcessGuard, ListsARunningChildWithItsParentAndProgram) {
    ProcessTracker tracker;
    Process child = Process::start({"/bin/sleep", "30"});
    tracker.track(child.pid());
    // State S means the child has settled into its sleep, so the listing doesn't catch it while it
    // is still starting.
    ASSERT_TRUE(wait_until([&] { return testhelp::proc_state(child.pid()) == 'S'; }, 5.0));
    auto all = processes();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const ProcessEntry& e) { return e.pid == child.pid(); });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->ppid, ::getpid());
    EXPECT_EQ(it->name, "sleep");
    // The kernel reports the resolved file, while /bin may be a link to /usr/bin, hence the
    // canonical path.
    EXPECT_EQ(image_path(child.pid()), fs::canonical("/bin/sleep").string());
    child.kill();
    child.wait();
    EXPECT_EQ(image_path(child.pid()), std::nullopt);
    EXPECT_EQ(image_path(0), std::nullopt);
}

TEST(ProcessGuard, ListingKeepsNamesLongerThanTheKernelsLimit) {
    ProcessTracker tracker;
    Scratch dir;
    // Linux keeps only 15 characters of a process name. These 23 would be cut to
    // "a-very-long-eng", so the listing passes only if it takes the name from elsewhere.
    fs::path program = dir / "a-very-long-engine-name";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    Process child = Process::start({program.string(), "30"});
    tracker.track(child.pid());
    ASSERT_TRUE(wait_until([&] { return testhelp::proc_state(child.pid()) == 'S'; }, 5.0));
    auto all = processes();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const ProcessEntry& e) { return e.pid == child.pid(); });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->name, "a-very-long-engine-name");
    child.kill();
    child.wait();
}

TEST(ProcessGuard, AliveFollowsTheProcess) {
    ProcessTracker tracker;
    EXPECT_TRUE(alive(::getpid()));
    // To kill(2), 0 means the caller's own group and -1 every process it may signal, so a plain
    // probe would succeed for both. Neither names a single process.
    EXPECT_FALSE(alive(0));
    EXPECT_FALSE(alive(-1));

    Process running = Process::start({"/bin/sleep", "30"});
    tracker.track(running.pid());
    EXPECT_TRUE(alive(running.pid()));
    running.kill();
    running.wait();

    // An exited child is a zombie until collected; the liveness test collects it.
    Process exited = Process::start({"/bin/true"});
    ASSERT_TRUE(wait_until([&] { return testhelp::proc_state(exited.pid()) == 'Z'; }, 5.0));
    EXPECT_FALSE(alive(exited.pid()));
    // No entry is left in /proc, which proves that alive collected the zombie. The exit status
    // went with it, so the owner's poll can only report UNKNOWN_EXIT.
    EXPECT_EQ(testhelp::proc_state(exited.pid()), '\0');
    EXPECT_EQ(exited.poll(), UNKNOWN_EXIT);
    EXPECT_FALSE(alive(exited.pid()));
}

TEST(ProcessGuard, TerminateEndsAProcessOrFindsItGone) {
    ProcessTracker tracker;
    Process child = Process::start({"/bin/sleep", "30"});
    tracker.track(child.pid());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate(child.pid()));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              2.5);  // ended by SIGTERM, well inside the grace
    EXPECT_TRUE(gone(child.pid()));
    // A process ID that no longer exists: already gone counts as success.
    EXPECT_TRUE(terminate(child.pid()));
}

TEST(ProcessGuard, TerminateEscalatesToSigkill) {
    ProcessTracker tracker;
    // Ignored signals survive exec, so the sleep itself ignores SIGTERM.
    Process stubborn = Process::start({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 30"});
    tracker.track(stubborn.pid());
    // Signalling before the trap is set would end the shell by SIGTERM and never reach the
    // escalation. SigIgn is a hexadecimal mask in which signal n is bit n-1, so SIGTERM, 15, is
    // 0x4000. The name check shows that exec has already replaced the shell.
    auto ignores_term = [&] {
        std::string status = slurp("/proc/" + std::to_string(stubborn.pid()) + "/status");
        size_t at = status.find("SigIgn:");
        if (at == std::string::npos) return false;
        unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
        return (mask & (1ull << (SIGTERM - 1))) != 0 &&
               slurp("/proc/" + std::to_string(stubborn.pid()) + "/comm") == "sleep\n";
    };
    ASSERT_TRUE(wait_until(ignores_term, 5.0));
    EXPECT_TRUE(terminate(stubborn.pid()));
    // SIGKILL is sent, not waited for.
    EXPECT_TRUE(wait_until([&] { return gone(stubborn.pid()); }, 2.0));
}

TEST(ProcessGuard, TerminateWithoutRightsReportsFalse) {
    if (::geteuid() == 0) GTEST_SKIP() << "every process may be signalled by root";
    // PID 1 belongs to root, so the signal is refused and the process stays.
    EXPECT_FALSE(terminate(1));
}

TEST(ProcessGuard, AdoptBeforeEnableStartsNoWatcher) {
    ProcessTracker tracker;
    Process engine = Process::start({"/bin/sleep", "30"});
    tracker.track(engine.pid());
    EXPECT_FALSE(adopt(engine.pid()));
    // Gives a watcher started by mistake time to show up in /proc before the search.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(watchers_of(engine.pid()), IsEmpty());
    engine.kill();
    engine.wait();
}

// Linux desktops hand orphans to a `systemd --user` subreaper, not to PID 1: an engine left
// there is a stray, while one whose parent is this very program is not.
TEST(ProcessGuard, AnEngineUnderASubreaperIsOrphanedAndOursIsNot) {
    ProcessTracker tracker;
    Scratch dir;
    Process own = Process::start({"/bin/sleep", "30"});
    tracker.track(own.pid());
    EXPECT_FALSE(orphaned(ProcessEntry{own.pid(), ::getpid(), "sleep"}));

    // A subreaper (the flag survives exec) whose short-lived child leaves an engine behind.
    fs::path pid_file = dir / "engine.pid";
    pid_t reaper = ::fork();
    if (reaper == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The subshell puts the sleep in the background, writes its ID and exits, so the sleep
        // passes to the nearest subreaper, this shell. The final exec keeps the shell's ID, so
        // `reaper` stays valid as the parent.
        std::string script =
            "(/bin/sleep 30 & echo $! > '" + pid_file.string() + "'); exec /bin/sleep 30";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    tracker.track(reaper);
    int engine = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            std::string text = slurp(pid_file);
            // echo ends its output with a newline; without one the number may still be incomplete,
            // and stoi would throw on empty text.
            if (text.empty() || text.back() != '\n') return false;
            engine = std::stoi(text);
            return engine > 0;
        },
        5.0));
    tracker.track(engine);
    // The ID is written before the subshell exits, so the engine may briefly still have its first
    // parent.
    ASSERT_TRUE(wait_until(
        [&] {
            auto all = processes();
            auto it = std::find_if(all.begin(), all.end(),
                                   [&](const ProcessEntry& e) { return e.pid == engine; });
            return it != all.end() && it->ppid == reaper;
        },
        5.0));
    EXPECT_TRUE(orphaned(ProcessEntry{engine, reaper, "sleep"}));
    EXPECT_TRUE(orphaned(ProcessEntry{engine, 1, "sleep"}));
    EXPECT_TRUE(orphaned(ProcessEntry{engine, 999999999, "sleep"}));  // the parent is gone

    // Only `own` and `reaper` are children of this program and can be waited for here; the engine
    // belongs to the reaper.
    for (int pid : {own.pid(), engine, static_cast<int>(reaper)}) ::kill(pid, SIGKILL);
    own.wait();
    int status = 0;
    ::waitpid(reaper, &status, 0);
}

// After a reinstall the running engine's file is replaced; it is still recognised by path.
TEST(ProcessGuard, ImagePathOfAProgramWhoseFileWasReplacedHasNoDeletedMark) {
    ProcessTracker tracker;
    Scratch dir;
    fs::path program = dir / "sing-box";
    fs::copy_file("/bin/sleep", program);
    Process engine = Process::start({program.string(), "30"});
    tracker.track(engine.pid());
    ASSERT_TRUE(wait_until([&] { return image_path(engine.pid()) == program.string(); }, 5.0));
    // Linux adds " (deleted)" to the /proc link of a running program once its file is unlinked,
    // even with a new file at the same path. Removing first is needed: a running executable can't
    // be opened for writing.
    fs::remove(program);
    fs::copy_file("/bin/sleep", program);
    EXPECT_EQ(image_path(engine.pid()), program.string());
    engine.kill();
    engine.wait();
}

// The watcher script for the given processes, run to its end: a shell that waits for the
// watcher it leaves in the background.
Process start_watcher(const detail::Identity& owner, const detail::Identity& engine) {
    return Process::start({"/bin/sh", "-c", detail::watcher_script(owner, engine) + " wait"});
}

detail::Identity identity_of(const Process& process) {
    return {process.pid(), detail::start_time(process.pid()).value_or("")};
}

// Process IDs are reused: after the engine has ended its ID may belong to a stranger, after a
// crash of the application its ID may. Reuse is played by a live process given to the watcher
// with another start time than its own, which is what the watcher then reads for that ID.
TEST(ProcessGuardWatcher, NeverSignalsAStrangerUnderTheEnginesId) {
    ProcessTracker tracker;
    Process owner = Process::start({"/bin/sleep", "30"});
    tracker.track(owner.pid());
    detail::Identity gone_owner = identity_of(owner);
    ASSERT_FALSE(gone_owner.start.empty());
    owner.kill();
    owner.wait();
    Process stranger = Process::start({"/bin/sleep", "30"});
    tracker.track(stranger.pid());
    detail::Identity ended_engine = identity_of(stranger);
    ended_engine.start += "0";  // the engine that once had this ID started at another time

    Process watcher = start_watcher(gone_owner, ended_engine);
    tracker.track(watcher.pid());
    ASSERT_TRUE(wait_until([&] { return watcher.poll().has_value(); }, 10.0))
        << "the watcher of an ended engine lived on";
    EXPECT_FALSE(gone(stranger.pid())) << "the watcher signalled a stranger";
    stranger.kill();
    stranger.wait();
}

TEST(ProcessGuardWatcher, EndsTheEngineWhenAStrangerHasTheOwnersId) {
    ProcessTracker tracker;
    Process stranger = Process::start({"/bin/sleep", "30"});
    tracker.track(stranger.pid());
    detail::Identity crashed_owner = identity_of(stranger);
    crashed_owner.start += "0";
    Process engine = Process::start({"/bin/sleep", "30"});
    tracker.track(engine.pid());

    Process watcher = start_watcher(crashed_owner, identity_of(engine));
    tracker.track(watcher.pid());
    EXPECT_TRUE(wait_until([&] { return engine.poll().has_value(); }, 10.0))
        << "the engine stayed unwatched while a stranger held its owner's ID";
    EXPECT_TRUE(wait_until([&] { return watcher.poll().has_value(); }, 5.0));
    EXPECT_FALSE(gone(stranger.pid()));
    stranger.kill();
    stranger.wait();
}

// While both are the processes it was given, the watcher leaves the engine alone; it ends
// without a signal once the engine has.
TEST(ProcessGuardWatcher, WatchesWhileBothLiveAndLeavesWithTheEngine) {
    ProcessTracker tracker;
    Process owner = Process::start({"/bin/sleep", "30"});
    tracker.track(owner.pid());
    Process engine = Process::start({"/bin/sleep", "30"});
    tracker.track(engine.pid());
    Process watcher = start_watcher(identity_of(owner), identity_of(engine));
    tracker.track(watcher.pid());
    // Its background loop shows up once it runs; a few of its checks pass meanwhile.
    ASSERT_TRUE(wait_until([&] { return !watchers_of(engine.pid()).empty(); }, 5.0));
    EXPECT_FALSE(watcher.poll().has_value());
    EXPECT_FALSE(engine.poll().has_value());
    engine.kill();
    EXPECT_EQ(engine.wait(), -SIGKILL);
    EXPECT_TRUE(wait_until([&] { return watcher.poll().has_value(); }, 10.0));
    EXPECT_FALSE(gone(owner.pid()));
    owner.kill();
    owner.wait();
}

// A copy of this program as the engine's owner (owner mode above), its engine tied and
// watched: `owner` and `engine` are tracked and ended with the test.
class OwnedEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::path out = dir / "engine.pid";
        ::setenv(OWNER_ENV, out.c_str(), 1);
        try {
            owner = Process::start({"/proc/self/exe"});
        } catch (...) {
            ::unsetenv(OWNER_ENV);
            throw;
        }
        ::unsetenv(OWNER_ENV);
        tracker.track(owner.pid());
        ASSERT_TRUE(wait_until([&] { return fs::exists(out); }, 20.0));
        engine = std::stoi(slurp(out));
        ASSERT_GT(engine, 0) << "the owner could not tie its engine";
        tracker.track(engine);
    }

    larkway::test::TempHome home;
    Scratch dir;
    Process owner;
    ProcessTracker tracker;
    int engine = 0;
};

TEST_F(OwnedEngine, EngineDiesSoonAfterItsOwnerIsKilled) {
    EXPECT_FALSE(gone(engine));
    EXPECT_EQ(watchers_of(engine).size(), 1u);

    ::kill(owner.pid(), SIGKILL);
    EXPECT_EQ(owner.wait(), -SIGKILL);
    auto killed = std::chrono::steady_clock::now();
    // One watch interval, plus room for a loaded machine.
    EXPECT_TRUE(wait_until([&] { return gone(engine); }, 4.0));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(),
              4.0);
    EXPECT_TRUE(wait_until([&] { return watchers_of(engine).empty(); }, 3.0));
}

// Closing the terminal or Ctrl-C signals the whole process group, the watcher included: it
// lives on, and still ends the engine once its owner is gone.
TEST_F(OwnedEngine, TheWatcherOutlivesSignalsToItsGroup) {
    const std::vector<int> watchers = watchers_of(engine);
    ASSERT_FALSE(watchers.empty());
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        for (int watcher : watchers) ::kill(watcher, sig);

    ::kill(owner.pid(), SIGKILL);
    EXPECT_EQ(owner.wait(), -SIGKILL);
    EXPECT_TRUE(wait_until([&] { return gone(engine); }, 10.0)) << "the engine went unwatched";
}

}  // namespace
}  // namespace larkway::engine::process_guard
