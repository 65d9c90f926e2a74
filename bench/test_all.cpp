// A whole batch test of 1,200 simulated nodes through the engine stand-in, as a scan runs it:
// about 30% alive, the rest spread over the ways free nodes fail (dead, refusing, answering
// 403, too slow, dying after a moment). Measured once with the default options (15-s hold)
// and once without the hold: wall time, nodes per minute, and the application's own cost:
// CPU per node, peak resident memory and peak live threads, the simulated internet's left
// out (it runs in a process of its own); the engines' memory is sampled beside.
//
// Each measurement runs in a child process of its own, so that one peak does not hide the
// other. Usage: bench_test_all [nodes] (1200 by default).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "https_env.h"
#include "net/endpoints.h"
#include "net/net.h"
#include "probing/batch.h"
#include "sim_internet.h"
#include "temp_home.h"

namespace {

using namespace larkway;
using test::NodeBehaviour;

const NodeBehaviour FAILURES[] = {NodeBehaviour::dead, NodeBehaviour::refusing,
                                  NodeBehaviour::health_403, NodeBehaviour::slow,
                                  NodeBehaviour::dying};

// Three in ten alive, the others taking the failure behaviours in turn.
std::vector<test::SimNodeSpec> population(size_t n) {
    std::vector<test::SimNodeSpec> specs(n);
    size_t failing = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i % 10 < 3) continue;
        specs[i].behaviour = FAILURES[failing++ % std::size(FAILURES)];
    }
    return specs;
}

// CPU time of the calling thread: the samplers' own cost is not the application's.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

// Live threads of this process, sampled while the run goes on.
struct ThreadPeak {
    std::atomic<bool> stop{false};
    long peak = 0;
    double cpu = 0;
    std::thread sampler;

    void start() {
        sampler = std::thread([this] {
            while (!stop.load()) {
                peak = std::max(peak, status_kb("Threads:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            cpu = thread_cpu_seconds();
        });
    }
    void finish() {
        stop = true;
        sampler.join();
    }
};

// The simulated internet in a process of its own, so that its threads, memory and CPU are not
// counted as the application's. It writes its endpoints into the app folder and sends the
// node records back through a pipe.
class SimInternetProcess {
  public:
    explicit SimInternetProcess(size_t count) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            test::SimInternet net({.nodes = population(count)});
            std::string lines;
            for (const Node& node : net.records()) lines += node.to_dict().dump() + "\n";
            for (size_t off = 0; off < lines.size();) {
                ssize_t n = ::write(fds[1], lines.data() + off, lines.size() - off);
                if (n <= 0) _exit(1);
                off += static_cast<size_t>(n);
            }
            ::close(fds[1]);
            for (;;) pause();  // serves until killed
        }
        ::close(fds[1]);
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
        ::close(fds[0]);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            Result holder;
            holder.node = Json::parse(text.substr(start, end - start));
            records_.push_back(holder.as_node());
            start = end + 1;
        }
        // Its endpoints and test CA are in the app folder now.
        reload_endpoints();
        net::reset_trust_for_tests();
    }
    ~SimInternetProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::vector<Node>& records() const { return records_; }

  private:
    pid_t pid_ = -1;
    std::vector<Node> records_;
};

// Resident memory of this process's children (the engines), sampled while the run goes on:
// the largest single engine and the most at one moment in all. A child's own peak counter
// would include the copy of this process it was forked from.
struct EngineMemory {
    std::atomic<bool> stop{false};
    long largest_kb = 0, total_kb = 0;
    double cpu = 0;
    std::thread sampler;

    void start() {
        sampler = std::thread([this] {
            const std::string me = std::to_string(getpid());
            const std::filesystem::path engine_path = LARKWAY_STANDIN_PATH;
            while (!stop.load()) {
                long sum = 0;
                for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                    std::ifstream in(e.path() / "status");
                    std::string line, ppid;
                    long rss = 0;
                    while (std::getline(in, line)) {
                        if (line.rfind("PPid:", 0) == 0) ppid = line.substr(5);
                        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
                    }
                    ppid.erase(0, ppid.find_first_not_of(" \t"));
                    if (ppid != me) continue;
                    // A child between fork and exec still holds a copy of this process.
                    std::error_code ec;
                    if (std::filesystem::read_symlink(e.path() / "exe", ec) != engine_path)
                        continue;
                    sum += rss;
                    largest_kb = std::max(largest_kb, rss);
                }
                total_kb = std::max(total_kb, sum);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            cpu = thread_cpu_seconds();
        });
    }
    void finish() {
        stop = true;
        sampler.join();
    }
};

void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int measure(size_t count, double hold_s) {
    raise_descriptor_limit();
    test::TempHome home;
    SimInternetProcess net(count);
    const long baseline_kb = status_kb("VmRSS:");

    probing::TestOptions options;  // the defaults a scan uses
    options.hold_s = hold_s;
    std::atomic<size_t> done{0};
    auto progress = [&](const Result&) {
        size_t d = ++done;
        if (d % 200 == 0) std::fprintf(stderr, "  hold %.0f s: %zu / %zu\n", hold_s, d, count);
    };

    EngineMemory engines;
    engines.start();
    ThreadPeak threads;
    threads.start();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    auto results = probing::test_all(LARKWAY_STANDIN_PATH, net.records(), options, progress);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    engines.finish();
    threads.finish();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);

    std::map<std::string, std::pair<int, int>> by_behaviour;  // alive, all
    size_t alive = 0, stable = 0, bad_config = 0;
    for (const auto& r : results) {
        std::string behaviour = r.name.substr(r.name.find(' ') + 1);
        by_behaviour[behaviour].second++;
        if (r.alive) by_behaviour[behaviour].first++;
        alive += r.alive;
        stable += r.stable;
        bad_config += r.failure == Failure::refused_config;
    }

    double cpu_self = seconds(self.ru_utime) + seconds(self.ru_stime) - seconds(before.ru_utime) -
                      seconds(before.ru_stime) - engines.cpu - threads.cpu;
    double cpu_children = seconds(children.ru_utime) + seconds(children.ru_stime);
    size_t tested = results.size() - bad_config;
    std::printf("test_all, %zu nodes, hold_s %.0f:\n", count, hold_s);
    std::printf("  results %zu (alive %zu, stable %zu, engine refusals %zu)\n", results.size(),
                alive, stable, bad_config);
    for (const auto& [behaviour, n] : by_behaviour)
        std::printf("    %-12s alive %d of %d\n", behaviour.c_str(), n.first, n.second);
    std::printf("  wall %.1f s, %.0f nodes per minute\n", wall, count / (wall / 60.0));
    std::printf("  CPU: application %.1f s (%.2f ms per node tested), engines %.1f s\n", cpu_self,
                tested ? cpu_self * 1000.0 / static_cast<double>(tested) : 0.0, cpu_children);
    std::printf("  application: peak RSS %.1f MB (%.1f MB before the run), peak threads %ld\n",
                self.ru_maxrss / 1024.0, baseline_kb / 1024.0, threads.peak);
    std::printf("  engines (sampled): largest %.1f MB, all at once %.1f MB\n",
                engines.largest_kb / 1024.0, engines.total_kb / 1024.0);
    std::fflush(stdout);
    return results.size() == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1200;
    if (count == 0) count = 1200;
    int failures = 0;
    for (double hold : {15.0, 0.0}) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) _exit(measure(count, hold));
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("  measurement with hold %.0f s failed (status %d)\n", hold, status);
            ++failures;
        }
    }
    return failures;
}
