/*
 * Runs small system programs through run and Process to pin down how starting, waiting, killing
 * and releasing behave, then checks Windows quoting purely as text. Results follow one convention:
 * an exit code as it is, a death by signal as the negative signal number, and UNKNOWN_EXIT when
 * someone else collected the status. For the quoting, a reader written here splits the finished
 * line again, so that writer and reader check each other.
 */
#include "engine/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "process_helpers.h"

namespace larkway::engine {
namespace {

namespace fs = std::filesystem;

using testhelp::gone;
using testhelp::ProcessTracker;
using testhelp::Scratch;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Process, RunReportsExitCodeAndCapturedStreams) {
    struct Case {
        std::string script;
        StartOptions options;
        int exit_code;
        std::string out;
        std::string err;
    };
    const StartOptions both{Output::Capture, Output::Capture};
    // The same script runs under different options to show that a discarded stream comes back
    // empty without affecting the other or the exit code. In the last row 200000 and 150000 bytes
    // exceed the usual 65536 of a Linux pipe, so reading one stream to its end before the other
    // would leave the child blocked.
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", both, 3, "out\n", "err\n"},
        {"echo out; echo err >&2", StartOptions{Output::Discard, Output::Capture}, 0, "", "err\n"},
        {"echo out; echo err >&2", StartOptions{}, 0, "", ""},
        {"kill -9 $$", both, -9, "", ""},
        // Standard input is the null device: a reader sees the end at once.
        {"cat; echo done", both, 0, "done\n", ""},
        // More than a pipe holds, on both streams at once, must not stall the child.
        {"head -c 200000 /dev/zero | tr '\\0' a; head -c 150000 /dev/zero | tr '\\0' b >&2", both,
         0, std::string(200000, 'a'), std::string(150000, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A stalled child shows up as a timeout after ten seconds instead of hanging the test
        // program.
        RunResult r = run({"/bin/sh", "-c", c.script}, c.options, 10.0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Process, RunKillsAProgramThatOutlivesItsTimeout) {
    ProcessTracker tracker;
    auto start = std::chrono::steady_clock::now();
    RunResult r = run({"/bin/sleep", "30"}, StartOptions{Output::Capture, Output::Capture}, 0.2);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -SIGKILL);
    // Far below the 30 seconds of the sleep, so waiting for its natural end would fail here.
    EXPECT_LT(elapsed, 10.0);
}

TEST(Process, StartFailureCarriesTheSystemError) {
    Scratch dir;
    fs::path not_executable = dir / "plain.txt";
    // A file created by a stream gets no execute permission, which is what makes the start fail
    // with EACCES.
    std::ofstream(not_executable) << "text";
    struct Case {
        fs::path program;
        int error;
    };
    for (const auto& c : {Case{dir / "missing", ENOENT}, Case{not_executable, EACCES}}) {
        SCOPED_TRACE(c.program);
        try {
            Process::start({c.program.string(), "x"});
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_THAT(e.what(), HasSubstr(c.program.string()));
        }
    }
    // An empty list names no program, so it is reported as a bad argument and not as a system
    // error.
    EXPECT_THROW(Process::start({}), std::invalid_argument);
}

TEST(Process, ChildInheritsNoDescriptorsBeyondItsStreams) {
    // A descriptor opened without close-on-exec, as a careless library would.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // 200 is far above the numbers ls would use itself, so it is easy to spot. dup2 leaves
    // close-on-exec off on the copy, so exec alone would pass it on.
    ASSERT_EQ(::dup2(fd, 200), 200);
    ::close(fd);
    RunResult r =
        run({"/bin/ls", "/proc/self/fd"}, StartOptions{Output::Capture, Output::Discard}, 10.0);
    ::close(200);
    ASSERT_EQ(r.exit_code, 0);
    std::istringstream lines(r.out);
    std::vector<std::string> fds;
    for (std::string line; std::getline(lines, line);) fds.push_back(line);
    // 0-2 and the descriptor ls opens to read the folder.
    EXPECT_THAT(fds, Not(::testing::Contains("200")));
    EXPECT_LE(fds.size(), 4u) << r.out;
}

TEST(Process, DetachedChildLeadsASessionOfItsOwn) {
    ProcessTracker tracker;
    for (bool detached : {false, true}) {
        Process p = Process::start({"/bin/sleep", "30"}, StartOptions{.detached = detached});
        tracker.track(p.pid());
        ASSERT_TRUE(testhelp::wait_until([&] { return testhelp::proc_state(p.pid()) == 'S'; }, 5));
        if (detached) {
            // A session's ID is the process ID of its leader, so equality proves the child leads
            // one; otherwise it shares the session of this program.
            EXPECT_EQ(::getsid(p.pid()), p.pid());
        } else {
            EXPECT_EQ(::getsid(p.pid()), ::getsid(0));
        }
        p.kill();
        EXPECT_EQ(p.wait(), -SIGKILL);
    }
}

TEST(Process, WaitKillAndPollFollowTheLifeOfTheChild) {
    ProcessTracker tracker;
    Process p = Process::start({"/bin/sleep", "30"});
    tracker.track(p.pid());
    // An empty result means still running, both for poll and for a wait that runs out. Once
    // collected, the status is remembered, so the later calls repeat -SIGKILL.
    EXPECT_FALSE(p.poll());
    EXPECT_FALSE(p.wait_for(0.05));
    p.kill();
    EXPECT_EQ(p.wait_for(5.0), -SIGKILL);
    EXPECT_EQ(p.poll(), -SIGKILL);
    p.kill();  // collected already: nothing to signal, no error
    EXPECT_EQ(p.wait(), -SIGKILL);
}

TEST(Process, StatusCollectedElsewhereReadsAsUnknown) {
    // The guard's liveness test may collect an engine's status before its owner does.
    Process p = Process::start({"/bin/true"});
    int status = 0;
    // Takes the status behind the object's back; the kernel hands it out once, so wait finds no
    // child left to ask.
    ASSERT_EQ(::waitpid(p.pid(), &status, 0), p.pid());
    EXPECT_EQ(p.wait(), UNKNOWN_EXIT);
    EXPECT_EQ(p.poll(), UNKNOWN_EXIT);
}

TEST(Process, ReleaseLeavesTheProcessRunning) {
    ProcessTracker tracker;
    int pid;
    {
        // The inner scope destroys the object while the process runs, which shows that after
        // release the destructor leaves it alone. From then on the test has to kill and collect it
        // by ID.
        Process p = Process::start({"/bin/sleep", "30"});
        pid = p.release();
        EXPECT_FALSE(p.valid());
    }
    tracker.track(pid);
    EXPECT_FALSE(gone(pid));
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// The C runtime's reading of a Windows command line (the rules CommandLineToArgvW and the
// MSVC startup code share for the quoting we emit).
std::vector<std::string> parse_windows_command_line(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Blanks at the end of the line must not produce an extra empty argument.
        if (i == line.size()) break;
        std::string arg;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
            // Backslashes are special only in front of a quote. An even run gives half as many and
            // the quote opens or closes quoting; an odd run gives half, rounded down, and a
            // literal quote. So one backslash and a quote read as just the quote, and two as one
            // backslash plus a switch.
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
            } else {
                arg.append(backslashes, '\\');
                // Counting the backslashes may have moved the position to the end or onto a blank,
                // so both checks are repeated before a character is taken.
                if (i == line.size()) break;
                if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
                arg += line[i];
            }
        }
        // Added even when empty, so that a bare pair of quotes counts as an argument.
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    // An empty argument needs quotes or it would vanish. Inside quotes, a run of backslashes
    // before a quote is doubled, with one more to escape a literal quote: one becomes three in the
    // last row. Before the closing quote it is only doubled, so the folder's single backslash
    // becomes two.
    const Case cases[] = {
        {"run", "run"},
        {"", "\"\""},
        {"C:\\bin\\sing-box.exe", "C:\\bin\\sing-box.exe"},
        {"C:\\Program Files\\x.json", "\"C:\\Program Files\\x.json\""},
        {"a\"b", "\"a\\\"b\""},
        {"dir with slash\\", "\"dir with slash\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, EveryArgumentReadsBackUnchanged) {
    const std::vector<std::string> argv = {
        "C:\\Users\\Иван Петров\\AppData\\Local\\larkway\\bin\\sing-box.exe",
        "run",
        "-c",
        "C:\\Temp\\larkway-1.json",
        "",
        "tab\there",
        "\"",
        "\\\\server\\share\\",
        "ends with backslashes \\\\",
        "quote \\\" inside",
        "\\\"\\\\\"",
    };
    std::string line = windows_command_line(argv);
    // Comparing whole lists also catches an argument that was lost, split or joined. In the last
    // one, the runs of one and two backslashes before quotes are written as three and five, and
    // the reader halves them back.
    EXPECT_EQ(parse_windows_command_line(line), argv) << line;
}

}  // namespace
}  // namespace larkway::engine
