// A whole scan as the user starts it (`larkway scan`: fetch the lists, prefilter, test with
// the default 15-s hold, save) on the simulated internet: 17 lists (the 14 built-in ones on
// the simulated raw-file host and 3 of the user's, some of them base64, with duplicates
// across lists, comments and links that cannot be read) naming `nodes` simulated nodes, three
// in ten alive and the rest spread over the ways free nodes fail (dead servers, which the
// prefilter drops, refusing, answering 403, too slow, dying after a moment).
//
// The program runs as a process of its own, so its figures are its own: peak resident memory
// (VmHWM, sampled every 20 ms, and the kernel's peak for its process tree at the end), CPU
// per node tested (its own threads only: the engines and the simulated internet are processes
// of their own), wall time, and when each stage it announces began.
//
// Usage: bench_scan [nodes] [runs]   (1225 nodes and one run by default; 35 is the small scan);
// LARKWAY_SCAN_CLI names another build of the program to measure.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/state.h"
#include "proc_stats.h"
#include "sim_internet.h"
#include "sources/fetchers.h"
#include "sources/parsers_text.h"
#include "temp_home.h"

namespace {

using namespace larkway;
using test::NodeBehaviour;
using Clock = std::chrono::steady_clock;
using bench::engines_of;
using bench::own_cpu_seconds;
using bench::status_kb;
namespace fs = std::filesystem;

const NodeBehaviour FAILURES[] = {NodeBehaviour::dead, NodeBehaviour::refusing,
                                  NodeBehaviour::health_403, NodeBehaviour::slow,
                                  NodeBehaviour::dying};
const char* COUNTRIES[] = {"DE", "NL", "FI", "US", "RU", "FR", "GB", "SE"};
constexpr size_t OWN_LISTS = 3;

std::vector<test::SimNodeSpec> population(size_t n) {
    std::vector<test::SimNodeSpec> specs(n);
    size_t failing = 0;
    for (size_t i = 0; i < n; ++i) {
        specs[i].country = COUNTRIES[i % std::size(COUNTRIES)];
        if (i % 10 < 3) continue;
        specs[i].behaviour = FAILURES[failing++ % std::size(FAILURES)];
    }
    return specs;
}

// A share link that leads the engine stand-in to the node, in one of four protocols, each
// with the protection a scan keeps.
std::string link_of(const Node& node, size_t i) {
    const std::string host = node.server, port = std::to_string(node.port);
    const std::string name = "%F0%9F%87%A9%F0%9F%87%AA%20node-" + std::to_string(i);
    switch (i % 4) {
        case 0:
            return "trojan://sim-secret@" + host + ":" + port + "?security=tls&sni=sim.example" +
                   "&type=tcp#" + name;
        case 1:
            return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host + ":" + port +
                   "?security=tls&sni=sim.example&type=ws&path=%2Fws&fp=chrome#" + name;
        case 2:
            return "ss://" + sources::b64encode("aes-256-gcm:sim-secret") + "@" + host + ":" +
                   port + "#" + name;
        default: {
            Json j = {{"v", "2"},
                      {"ps", "node-" + std::to_string(i)},
                      {"add", host},
                      {"port", port},
                      {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                      {"aid", "0"},
                      {"net", "tcp"},
                      {"tls", "tls"},
                      {"sni", "sim.example"}};
            return "vmess://" + sources::b64encode(j.dump());
        }
    }
}

// The simulated internet in a process of its own, serving the lists; the app folder holds its
// endpoints, its CA and the user's sources.txt once the constructor returns.
class SimInternetProcess {
  public:
    explicit SimInternetProcess(size_t count) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            serve(count);
            [[maybe_unused]] auto n = ::write(fds[1], "ready\n", 6);
            ::close(fds[1]);
            for (;;) pause();  // serves until killed
        }
        ::close(fds[1]);
        char buf[16];
        if (::read(fds[0], buf, sizeof buf) <= 0) {
            std::fprintf(stderr, "the simulated internet did not start\n");
            std::exit(2);
        }
        ::close(fds[0]);
    }
    ~SimInternetProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    static void serve(size_t count) {
        static test::SimInternet* net = new test::SimInternet({.nodes = population(count)});
        const size_t lists = sources::DEFAULT_SOURCES.size() + OWN_LISTS;
        std::vector<std::string> texts(lists, "# generated for the benchmark\n");
        for (size_t i = 0; i < count; ++i) {
            std::string line = link_of(net->record(i), i) + "\n";
            texts[i % lists] += line;
            // One node in seven is published by a second list too.
            if (i % 7 == 0) texts[(i + 5) % lists] += line;
            // Lists carry what cannot be read as well.
            if (i % 25 == 0) texts[i % lists] += "vless://broken-" + std::to_string(i) + "\n";
            if (i % 40 == 0) texts[i % lists] += "tuic://x@h:1#unknown\n";
        }
        std::string own = "# мои списки\n";
        for (size_t l = 0; l < lists; ++l) {
            // Every third list is served as one base64 blob, as many public lists are.
            std::string body = l % 3 == 1 ? sources::b64encode(texts[l]) : texts[l];
            std::string path;
            if (l < sources::DEFAULT_SOURCES.size()) {
                const std::string& url = sources::DEFAULT_SOURCES[l];
                path = url.substr(url.find('/', std::string("https://").size()));
            } else {
                path = "/own/list-" + std::to_string(l) + ".txt";
                own += net->web().url(path) + "\n";
            }
            net->web().route(path, test::HttpReply::text(body));
        }
        files::write_atomic(paths::sources_file(), own);
    }

    pid_t pid_ = -1;
};

// The stand-in in the app folder, where the test engine build accepts it as verified.
void install_engine() {
    paths::ensure_dirs();
    fs::copy_file(LARKWAY_STANDIN_PATH, paths::engine_file(), fs::copy_options::overwrite_existing);
    fs::permissions(paths::engine_file(), static_cast<fs::perms>(0755));
}

struct Line {
    double at;  // seconds since the start
    std::string text;
};

// One engine process of the scan, as the sampler saw it: when it was first and last seen.
struct Engine {
    int pid = 0;
    double first = 0, last = 0;
};

struct Run {
    double wall = 0, cpu = 0;
    long hwm_kb = 0, tree_maxrss_kb = 0;
    long anon_kb = 0, threads = 0;  // peaks of RssAnon (memory that is not a file's) and threads
    size_t results = 0, alive = 0;
    int status = -1;
    std::vector<Line> lines;
    std::vector<Engine> engines;
};

Run run_scan(const std::string& args) {
    Run run;
    int out[2];
    if (pipe(out) != 0) std::abort();
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        // Another build of the program (to compare two) may be named in LARKWAY_SCAN_CLI.
        const char* other = std::getenv("LARKWAY_SCAN_CLI");
        std::string cli = other && *other ? other : std::string(LARKWAY_BUILD_DIR) + "/larkway";
        std::vector<std::string> words = {cli};
        std::istringstream in(args);
        for (std::string w; in >> w;) words.push_back(w);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(cli.c_str(), argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::mutex mutex;
    std::thread reader([&] {
        std::string pending;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
            double at = std::chrono::duration<double>(Clock::now() - start).count();
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::lock_guard lock(mutex);
                run.lines.push_back({at, pending.substr(0, nl)});
                pending.erase(0, nl + 1);
            }
        }
        ::close(out[0]);
    });
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        run.hwm_kb = std::max(run.hwm_kb, status_kb(pid, "VmHWM:"));
        run.anon_kb = std::max(run.anon_kb, status_kb(pid, "RssAnon:"));
        run.threads = std::max(run.threads, status_kb(pid, "Threads:"));
        double now = std::chrono::duration<double>(Clock::now() - start).count();
        for (int e : engines_of(pid)) {
            auto it = std::find_if(run.engines.begin(), run.engines.end(),
                                   [e](const Engine& x) { return x.pid == e; });
            if (it == run.engines.end())
                run.engines.push_back({e, now, now});
            else
                it->last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = own_cpu_seconds(pid);  // the zombie still tells its own times
    rusage usage{};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    run.tree_maxrss_kb = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    reader.join();
    for (const Result& r : state::load_results().results) {
        ++run.results;
        run.alive += r.alive;
    }
    return run;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

void report(const Run& run, size_t nodes) {
    std::printf("scan of %zu nodes: exit %d, results %zu (alive %zu)\n", nodes, run.status,
                run.results, run.alive);
    std::printf("  wall %.1f s\n", run.wall);
    std::printf("  program CPU %.2f s, %.3f ms per node tested\n", run.cpu,
                run.results ? run.cpu * 1000.0 / static_cast<double>(run.results) : 0.0);
    std::printf("  program peak RSS (VmHWM) %.1f MB; process tree's peak %.1f MB\n",
                run.hwm_kb / 1024.0, run.tree_maxrss_kb / 1024.0);
    // The rest of the peak is the shared libraries' pages as read from their files.
    std::printf("  program peak RssAnon %.1f MB (sampled), peak threads %ld\n",
                run.anon_kb / 1024.0, run.threads);
    // When each stage the program announced began, and when the last result came.
    std::printf("  stages:\n");
    std::string last_stage;
    double first_progress = -1, last_progress = -1;
    for (const Line& line : run.lines) {
        if (starts_with(line.text, "проверено ")) {
            if (first_progress < 0) first_progress = line.at;
            last_progress = line.at;
            continue;
        }
        if (line.text.empty() || line.text == last_stage) continue;
        if (line.text.find("...") != std::string::npos || starts_with(line.text, "Готово") ||
            starts_with(line.text, "sources.txt")) {
            std::printf("    %6.2f s  %s\n", line.at, line.text.c_str());
            last_stage = line.text;
        }
    }
    if (first_progress >= 0)
        std::printf("    progress lines from %.2f s to %.2f s\n", first_progress, last_progress);
    // Batch engines (a check of the engine lives too briefly to be seen): when the first
    // started and the last ended, how long one lived, and how long fewer than the five engine
    // slots were busy while engines still had to come.
    std::vector<Engine> runs;
    for (const Engine& e : run.engines)
        if (e.last - e.first >= 0.5) runs.push_back(e);
    if (!runs.empty()) {
        std::vector<double> lives;
        double first = 1e9, last = 0;
        for (const Engine& e : runs) {
            lives.push_back(e.last - e.first);
            first = std::min(first, e.first);
            last = std::max(last, e.last);
        }
        std::sort(lives.begin(), lives.end());
        double idle = 0;
        const double step = 0.05;
        double last_start = 0;
        for (const Engine& e : runs) last_start = std::max(last_start, e.first);
        for (double t = first; t < last_start; t += step) {
            int live = 0;
            for (const Engine& e : runs) live += e.first <= t && t <= e.last;
            if (live < 5) idle += step;
        }
        std::printf(
            "    batch engines: %zu, first up at %.2f s, last gone at %.2f s; "
            "life min %.1f, median %.1f, max %.1f s; slots short of 5 for %.1f s "
            "before the last engine started\n",
            runs.size(), first, last, lives.front(), lives[lives.size() / 2], lives.back(), idle);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1225;
    int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    if (count == 0) count = 1225;
    int failures = 0;
    std::vector<double> walls, cpus, peaks;
    for (int i = 0; i < std::max(1, runs); ++i) {
        test::TempHome home;
        SimInternetProcess net(count);
        install_engine();
        Run run = run_scan("scan --no-discover");
        report(run, count);
        failures += run.status != 0;
        walls.push_back(run.wall);
        cpus.push_back(run.results ? run.cpu * 1000.0 / static_cast<double>(run.results) : 0);
        peaks.push_back(run.hwm_kb / 1024.0);
    }
    if (walls.size() > 1) {
        auto span = [](std::vector<double> v, const char* what, const char* unit) {
            std::sort(v.begin(), v.end());
            double sum = 0;
            for (double x : v) sum += x;
            std::printf("  %s: min %.2f, median %.2f, max %.2f %s\n", what, v.front(),
                        v[v.size() / 2], v.back(), unit);
        };
        std::printf("over %zu runs:\n", walls.size());
        span(walls, "wall", "s");
        span(cpus, "CPU per node tested", "ms");
        span(peaks, "peak RSS", "MB");
    }
    return failures;
}
