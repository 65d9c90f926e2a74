// A whole scan (`larkway scan --no-discover`, the default hold) on the real engine against
// real protocol servers: `nodes` nodes of the test support's RealWorld (trojan+tls,
// vless+REALITY+vision, vless/vmess ws+tls, shadowsocks 2022 and AEAD, hysteria2 with and
// without salamander, in turn), three in ten alive and the rest spread over the ways free
// nodes fail (dead servers, refusing, answering 403, too slow, dying after a moment).
//
// Measured: the program's wall time, its own CPU (its threads only) and peak RSS (VmHWM,
// sampled every 20 ms); each batch engine it started, with the outbounds of its document, its
// peak RSS and its life; the world's server engine. Then how one engine's start-up time and
// memory grow with its outbounds: the real engine started on batch documents of 25 to 800 of
// these nodes, timed until its last port accepts.
//
// Usage: bench_real_scan [nodes] [scan options...]   (300 nodes by default; options such as
// `--hold 0` go to the scan). LARKWAY_BENCH_WRAP, when set, is a command the program is run
// under, its words split at spaces (for a profile: "valgrind --tool=callgrind
// --callgrind-out-file=/tmp/scan.%p"); the figures then are the wrapper's.
// LARKWAY_BENCH_NO_CURVE leaves out the start-up curve.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/config.h"
#include "engine/runtime.h"
#include "proc_stats.h"
#include "real_world.h"
#include "sources/parsers.h"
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

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<test::RealNodeSpec> population(size_t n) {
    const auto protocols = test::all_real_protocols();
    std::vector<test::RealNodeSpec> specs(n);
    size_t failing = 0;
    for (size_t i = 0; i < n; ++i) {
        specs[i].protocol = protocols[i % protocols.size()];
        specs[i].node.country = COUNTRIES[i % std::size(COUNTRIES)];
        if (i % 10 < 3) continue;
        specs[i].node.behaviour = FAILURES[failing++ % std::size(FAILURES)];
    }
    return specs;
}

std::string read_text(const fs::path& path) {
    return files::read(path).value_or("");
}

// The world, with its server engine, in a process of its own so that the program measured
// shares nothing with it. It writes the links and its CA's path into the app folder.
class WorldProcess {
  public:
    explicit WorldProcess(size_t count) {
        // Close-on-exec: the server engine the world starts must not hold the pipe open.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            auto start = Clock::now();
            static test::RealWorld* world = new test::RealWorld({.nodes = population(count)});
            world->net().web().route("/real.txt", test::HttpReply::text(world->subscription()));
            files::write_atomic(paths::sources_file(), world->net().web().url("/real.txt") + "\n");
            files::write_atomic(paths::app_dir() / "world-links.txt", world->subscription());
            std::string hello = std::string(std::getenv("SSL_CERT_FILE")) + "\n" +
                                std::to_string(world->server_pid()) + "\n" +
                                std::to_string(world->server_start_s()) + "\n" +
                                std::to_string(since(start)) + "\n";
            [[maybe_unused]] auto n = ::write(fds[1], hello.data(), hello.size());
            ::close(fds[1]);
            for (;;) pause();  // serves until killed
        }
        ::close(fds[1]);
        std::string hello;
        char buf[512];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) hello.append(buf, n);
        ::close(fds[0]);
        std::istringstream lines(hello);
        if (!(lines >> ca_ >> server_pid_ >> server_start_s_ >> world_start_s_)) {
            std::fprintf(stderr, "the world did not start\n");
            std::exit(2);
        }
    }
    ~WorldProcess() {
        // Killed, the world runs no destructors: its server engine is ended here.
        ::kill(server_pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& ca() const { return ca_; }
    int server_pid() const { return server_pid_; }
    double server_start_s() const { return server_start_s_; }
    double world_start_s() const { return world_start_s_; }

  private:
    pid_t pid_ = -1;
    std::string ca_;
    int server_pid_ = 0;
    double server_start_s_ = 0, world_start_s_ = 0;
};

// One batch engine of the scan as the sampler saw it.
struct Engine {
    int pid = 0;
    double first = 0, last = 0;
    long hwm_kb = 0;
    int outbounds = -1;  // node outbounds of its document
};

// Node outbounds in the document the engine `pid` runs ("run -c file").
int outbounds_of(int pid) {
    std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t start = 0; start < cmdline.size();) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-c") continue;
        Json doc = json_text::parse_or_discarded(read_text(args[i + 1]));
        if (!doc.is_object() || !doc.contains("outbounds")) return -1;
        int n = 0;
        for (const auto& ob : doc["outbounds"]) {
            std::string type = ob.value("type", "");
            n += type != "direct" && type != "block" && type != "dns";
        }
        return n;
    }
    return -1;
}

struct Run {
    double wall = 0, cpu = 0, cpu_user = 0, cpu_system = 0;
    long hwm_kb = 0, threads = 0;
    long together_kb = 0;  // the largest sum of the program's and its engines' RSS in one sample
    // The same, the engines' file-backed pages (the engine's program, shared by all of them)
    // counted once: what the machine really gives them.
    long shared_once_kb = 0;
    size_t results = 0, alive = 0;
    int status = -1;
    std::string output;
    std::vector<Engine> engines;
};

Run run_scan(const std::vector<std::string>& options) {
    Run run;
    std::vector<std::string> words;
    if (const char* wrap = std::getenv("LARKWAY_BENCH_WRAP")) {
        std::istringstream split(wrap);
        for (std::string w; split >> w;) words.push_back(w);
    }
    words.push_back(std::string(LARKWAY_BUILD_DIR) + "/larkway");
    words.push_back("scan");
    words.push_back("--no-discover");
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::abort();
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, n);
        ::close(out[0]);
    });
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        run.hwm_kb = std::max(run.hwm_kb, status_kb(pid, "VmHWM:"));
        run.threads = std::max(run.threads, status_kb(pid, "Threads:"));
        double now = since(start);
        long together = std::max(0L, status_kb(pid, "VmRSS:"));
        long anon = 0, file = 0;
        for (int e : engines_of(pid)) {
            auto it = std::find_if(run.engines.begin(), run.engines.end(),
                                   [e](const Engine& x) { return x.pid == e; });
            if (it == run.engines.end()) {
                run.engines.push_back({e, now, now, 0, outbounds_of(e)});
                it = run.engines.end() - 1;
            }
            it->last = now;
            it->hwm_kb = std::max(it->hwm_kb, status_kb(e, "VmHWM:"));
            if (it->outbounds < 0) it->outbounds = outbounds_of(e);
            together += std::max(0L, status_kb(e, "VmRSS:"));
            anon +=
                std::max(0L, status_kb(e, "RssAnon:")) + std::max(0L, status_kb(e, "RssShmem:"));
            file = std::max(file, status_kb(e, "RssFile:"));
        }
        run.together_kb = std::max(run.together_kb, together);
        run.shared_once_kb =
            std::max(run.shared_once_kb, std::max(0L, status_kb(pid, "VmRSS:")) + anon + file);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.wall = since(start);
    run.cpu = own_cpu_seconds(pid, &run.cpu_user, &run.cpu_system);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    reader.join();
    for (const Result& r : state::load_results().results) {
        ++run.results;
        run.alive += r.alive;
    }
    return run;
}

void report(const Run& run, size_t nodes, const WorldProcess& world) {
    std::printf("real-engine scan of %zu nodes: exit %d, results %zu (alive %zu)\n", nodes,
                run.status, run.results, run.alive);
    if (run.status != 0) std::printf("%s\n", run.output.c_str());
    std::printf(
        "  world: up in %.1f s (its server engine with %zu inbounds: %.2f s), server "
        "engine peak RSS %.1f MB, CPU %.2f s\n",
        world.world_start_s(), nodes, world.server_start_s(),
        status_kb(world.server_pid(), "VmHWM:") / 1024.0, own_cpu_seconds(world.server_pid()));
    std::printf("  wall %.1f s, %.0f nodes/min\n", run.wall,
                run.wall > 0 ? static_cast<double>(run.results) * 60.0 / run.wall : 0.0);
    std::printf("  program CPU %.2f s (user %.2f, system %.2f), %.2f ms per node tested\n", run.cpu,
                run.cpu_user, run.cpu_system,
                run.results ? run.cpu * 1000.0 / static_cast<double>(run.results) : 0.0);
    std::printf("  program peak RSS (VmHWM) %.1f MB, peak threads %ld\n", run.hwm_kb / 1024.0,
                run.threads);
    std::printf(
        "  program and its engines together, peak RSS %.1f MB (summed), %.1f MB (the engine's "
        "program counted once)\n",
        run.together_kb / 1024.0, run.shared_once_kb / 1024.0);
    // Batch engines by their number of outbounds (a check engine lives too briefly to be
    // seen more than once: those under 0.5 s are counted apart).
    std::map<int, std::vector<const Engine*>> by_size;
    size_t brief = 0;
    for (const Engine& e : run.engines) {
        if (e.last - e.first < 0.5) {
            ++brief;
            continue;
        }
        by_size[e.outbounds].push_back(&e);
    }
    std::printf("  batch engines: %zu seen for 0.5 s or more, %zu briefer\n",
                run.engines.size() - brief, brief);
    for (const auto& [size, engines] : by_size) {
        long max_kb = 0, sum_kb = 0;
        double max_life = 0;
        for (const Engine* e : engines) {
            max_kb = std::max(max_kb, e->hwm_kb);
            sum_kb += e->hwm_kb;
            max_life = std::max(max_life, e->last - e->first);
        }
        std::printf(
            "    %3d outbounds: %zu engines, peak RSS mean %.1f MB, max %.1f MB; "
            "longest life %.1f s\n",
            size, engines.size(), sum_kb / 1024.0 / static_cast<double>(engines.size()),
            max_kb / 1024.0, max_life);
    }
    std::fflush(stdout);
}

// The real engine started on batch documents of k nodes: time until its last port accepts,
// its resident memory then.
void startup_curve(const std::vector<Node>& nodes) {
    std::printf(
        "  one engine's start-up against its outbounds (batch documents of these "
        "nodes, idle after start):\n");
    for (size_t k : {25u, 50u, 100u, 200u, 400u, 800u}) {
        std::vector<Node> batch;
        for (size_t i = 0; i < k; ++i) {
            Node node = nodes[i % nodes.size()];
            batch.push_back(node);
        }
        std::vector<int> ports = engine::free_ports(static_cast<int>(k));
        Json doc = engine::batch_test_config(batch, ports);
        std::vector<double> times;
        long rss_kb = 0, anon_kb = 0;
        bool ok = true;
        for (int round = 0; round < 3 && ok; ++round) {
            auto start = Clock::now();
            engine::ScopedEngine engine(LARKWAY_REAL_ENGINE_PATH, doc, ports.back(), 60.0);
            times.push_back(since(start));
            ok = engine.started();
            rss_kb = std::max(rss_kb, status_kb(engine.pid(), "VmRSS:"));
            anon_kb = std::max(anon_kb, status_kb(engine.pid(), "RssAnon:"));
        }
        std::sort(times.begin(), times.end());
        if (!ok)
            std::printf("    %4zu outbounds: did not start\n", k);
        else
            std::printf(
                "    %4zu outbounds: start %.3f s (median of 3, min %.3f), RSS %.1f MB (%.1f MB "
                "its own)\n",
                k, times[times.size() / 2], times.front(), rss_kb / 1024.0, anon_kb / 1024.0);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    if (count == 0) count = 300;
    const std::vector<std::string> options(argv + std::min(argc, 2), argv + argc);
    test::TempHome home;
    paths::ensure_dirs();
    WorldProcess world(count);
    // The program's engines trust the world's servers, and this build accepts the real engine.
    setenv("SSL_CERT_FILE", world.ca().c_str(), 1);
    test::UseRealEngine engine;
    Run run = run_scan(options);
    report(run, count, world);
    auto nodes = sources::parse_blob(read_text(paths::app_dir() / "world-links.txt"));
    if (!nodes.empty() && !std::getenv("LARKWAY_BENCH_NO_CURVE")) startup_curve(nodes);
    return run.status;
}
