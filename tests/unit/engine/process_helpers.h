// Helpers for the tests of engine processes: throw-away folders and scripts that act as
// engines, waiting for conditions, and a tracker that fails a test leaving a process behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_home.h"

namespace larkway::engine::testhelp {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder removed with everything in it when the scope ends.
class Scratch {
  public:
    Scratch() : path_(larkway::test::make_temp_dir("larkway-engine-test-")) {}
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    // An executable shell script named `name` with `body` after the interpreter line.
    fs::path script(const std::string& name, const std::string& body) const {
        fs::path file = path_ / name;
        {
            std::ofstream out(file, std::ios::binary);
            out << "#!/bin/sh\n" << body << "\n";
        }
        ::chmod(file.c_str(), 0755);
        return file;
    }

  private:
    fs::path path_;
};

// Polls `condition` every 10 ms until it holds or `timeout_s` passes.
inline bool wait_until(const std::function<bool()>& condition, double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout_s));
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The one-letter state of a process from /proc ('\0' when it does not exist).
inline char proc_state(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
    return stat[close + 2];
}

// Gone for good: no such process, or a zombie nobody has collected yet (an orphan whose new
// parent does not reap still shows as one).
inline bool gone(int pid) {
    char state = proc_state(pid);
    return state == '\0' || state == 'Z' || state == 'X';
}

// The parent of a process, from /proc/PID/stat ("pid (comm) state ppid ..."); 0 when gone.
inline int parent_of(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// Processes whose command line is a guard watcher for `engine`. The watcher's shell forks for
// its `sleep`; until that child has run the program it shows the watcher's command line too,
// and is not counted.
inline std::vector<int> watchers_of(int engine) {
    std::vector<int> candidates;
    std::string needle = " is " + std::to_string(engine) + " '";
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        std::string name = dir.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = slurp(dir.path() / "cmdline");
        if (cmdline.find(needle) != std::string::npos && !gone(std::stoi(name))) {
            candidates.push_back(std::stoi(name));
        }
    }
    std::vector<int> found;
    for (int pid : candidates) {
        int parent = parent_of(pid);
        if (std::find(candidates.begin(), candidates.end(), parent) == candidates.end())
            found.push_back(pid);
    }
    return found;
}

// Remembers the processes a test starts; at the end of the test any still running is a
// failure, and is killed and collected so that nothing outlives the test.
class ProcessTracker {
  public:
    void track(int pid) { pids_.push_back(pid); }
    ~ProcessTracker() {
        for (int pid : pids_) {
            if (pid <= 0) continue;
            // A process the test has just killed may take a moment to go.
            if (!wait_until([&] { return gone(pid); }, 2.0)) {
                ADD_FAILURE() << "process " << pid << " outlived the test";
                ::kill(pid, SIGKILL);
                wait_until([&] { return gone(pid); }, 5.0);
            }
            int status;
            ::waitpid(pid, &status, WNOHANG);
            for (int watcher : watchers_of(pid)) {
                // Watchers end within one interval of their engine.
                if (!wait_until([&] { return gone(watcher); }, 3.0)) {
                    ADD_FAILURE() << "watcher " << watcher << " outlived engine " << pid;
                    ::kill(watcher, SIGKILL);
                }
            }
        }
    }

  private:
    std::vector<int> pids_;
};

}  // namespace larkway::engine::testhelp
