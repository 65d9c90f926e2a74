// What the benchmarks read of a process from /proc: a field of its status (memory in kB,
// threads), its own CPU time, and the engine processes it runs. Linux only, like the scans
// they measure.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace larkway::bench {

// A numeric field of /proc/PID/status ("VmHWM:", "RssAnon:", "Threads:"); -1 when the process
// or the field is not there.
inline long status_kb(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::string(field).size();
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return -1;
}

// The process's own CPU seconds (all its threads, none of its children), also when it is a
// zombie not yet reaped; -1 when it is gone. `user` and `system`, when given, get the parts.
inline double own_cpu_seconds(int pid, double* user = nullptr, double* system = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string f;
    double utime = 0, stime = 0;
    // Fields from the state on: state(3) ... utime(14) stime(15).
    for (int k = 3; k <= 15 && fields >> f; ++k) {
        if (k == 14) utime = std::atof(f.c_str());
        if (k == 15) stime = std::atof(f.c_str());
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (user) *user = utime / tick;
    if (system) *system = stime / tick;
    return (utime + stime) / tick;
}

// The engine processes (children of `parent` named sing-box) alive now.
inline std::vector<int> engines_of(int parent) {
    namespace fs = std::filesystem;
    std::vector<int> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string text;
        std::getline(in, text);
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (text.substr(open + 1, close - open - 1) != "sing-box") continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z") found.push_back(std::atoi(name.c_str()));
    }
    return found;
}

}  // namespace larkway::bench
