/*
 * Gives one test its own app folder through the process-wide LARKWAY_HOME variable and clears it
 * away afterwards. The constructor saves the old value before replacing it; the destructor ends
 * leftover processes, then restores the variable and removes the folder. Leftovers are found by
 * scanning /proc for command lines that name the folder, so the search has to run while its path
 * is still known. Since the variable is shared, nested homes must be destroyed in reverse order of
 * creation.
 */
#include "temp_home.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/logs.h"

namespace larkway::test {

namespace fs = std::filesystem;

namespace {

// The NUL-separated items of a /proc file (cmdline, environ); empty when unreadable.
// Read with read(2): a process that ends meanwhile makes the read fail (ESRCH), which a
// stream would throw in the middle of a destructor.
std::vector<std::string> proc_items(const fs::path& file) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // End of file and a failed read both stop here, keeping whatever was already read.
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        // The last item may lack its NUL, and a trailing NUL adds no empty item: "a\0b\0" gives
        // "a" and "b". Empty arguments in between are kept.
        if (end == std::string::npos) end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Neither gone nor a zombie.
bool running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The program name sits in parentheses and may itself contain ')' or spaces, so the state
    // letter is counted from the last one: "42 (a) b) S 1" yields 'S'.
    std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
           line[paren + 2] != 'X';
}

// A match must end at the end of the item or at a '/', so folder "/tmp/h-ab" is found in
// "--dir=/tmp/h-ab/x" but not in "/tmp/h-abc". A rejected match moves the search on by one
// character.
bool names_folder(const std::string& item, const std::string& folder) {
    std::size_t at = item.find(folder);
    while (at != std::string::npos) {
        std::size_t after = at + folder.size();
        if (after == item.size() || item[after] == '/') return true;
        at = item.find(folder, at + 1);
    }
    return false;
}

std::vector<LeftProcess> processes_of(const fs::path& folder) {
    std::vector<LeftProcess> found;
    const std::string text = folder.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::atoi(name.c_str());
        // The test program's own command line might name the folder, and it must not signal
        // itself.
        if (pid == getpid() || !running(pid)) continue;
        std::vector<std::string> args = proc_items(entry.path() / "cmdline");
        bool named = false;
        for (const auto& arg : args) named = named || names_folder(arg, text);
        if (!named) continue;
        LeftProcess p{pid, {}};
        for (const auto& arg : args) p.command += (p.command.empty() ? "" : " ") + arg;
        found.push_back(std::move(p));
    }
    return found;
}

// "Suite.Test: " inside a test, else nothing.
std::string current_test() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return {};
    return std::string(info->test_suite_name()) + "." + info->name() + ": ";
}

void report(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (const char* log = std::getenv("LARKWAY_LEFT_PROCESSES_LOG"); log && *log)
        std::ofstream(log, std::ios::app) << line << "\n";
}

}  // namespace

std::vector<LeftProcess> end_processes_of(const fs::path& folder) {
    std::vector<LeftProcess> found = processes_of(folder);
    if (found.empty()) return found;
    for (const auto& p : found) {
        report("[temp home] " + current_test() + "a process still ran from " + folder.string() +
               " as its app folder was removed: pid " + std::to_string(p.pid) + ": " + p.command);
        ::kill(p.pid, SIGTERM);
    }
    // One deadline covers the whole list, so several stubborn processes share the second rather
    // than getting one each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (const auto& p : found) {
        while (running(p.pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running(p.pid)) ::kill(p.pid, SIGKILL);
    }
    return found;
}

fs::path make_temp_dir(const std::string& prefix) {
    // mkdtemp replaces the X characters in place, hence a writable string.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

TempHome::TempHome() : path_(make_temp_dir("larkway-home-")) {
    if (const char* p = std::getenv("LARKWAY_HOME")) {
        // The text is copied because the setenv below may invalidate the pointer. The flag tells a
        // variable set to empty from one that was unset.
        previous_ = p;
        had_previous_ = true;
    }
    setenv("LARKWAY_HOME", path_.c_str(), 1);
    logs::reset_for_tests();
}

TempHome::~TempHome() {
    // An engine left connected would outlive its folder and the test run, holding its ports.
    end_processes_of(path_);
    logs::reset_for_tests();
    if (had_previous_)
        setenv("LARKWAY_HOME", previous_.c_str(), 1);
    else
        unsetenv("LARKWAY_HOME");
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace larkway::test
