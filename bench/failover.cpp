// Fail-over as a user of `larkway run` lives it: the connection's whole pool dies, and the
// time until traffic flows again through the local port is measured, with the health watch's
// default 20-s interval (goal: within two intervals). The pool dies at a random moment of the
// watch's interval; rounds alternate between two pools of four simulated nodes.
// Usage: bench_failover [rounds] (4 by default).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_setup.h"
#include "connection/watchdog.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/runtime.h"
#include "probing/tester.h"
#include "sim_internet.h"
#include "sim_process.h"
#include "temp_home.h"

namespace {

using namespace larkway;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
    test::TempHome home;
    test::SimInternet net({.nodes = std::vector<test::SimNodeSpec>(8)});
    test::install_engine();
    std::vector<Result> results;
    for (std::size_t i = 0; i < net.size(); ++i)
        results.push_back(test::working_result(net.record(i), 100.0 + static_cast<double>(i)));
    state::save_results(results);
    Json settings = state::load_settings();
    settings["top"] = 4;
    state::save_settings(settings);

    const int port = engine::free_ports(1)[0];
    const std::string cli = std::string(LARKWAY_BUILD_DIR) + "/larkway";
    // Browser-only: the bench touches no desktop setting.
    test::ChildProcess run({cli, "run", "--browser-only", "--port", std::to_string(port)});
    auto start = Clock::now();
    while (!connection::proxy_alive(port, 2.0)) {
        if (seconds_since(start) > 60 || !run.running()) {
            std::fprintf(stderr, "larkway run did not connect: %s\n", run.error_text().c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::printf("connected in %.1f s; pool of 4, watch interval 20 s\n", seconds_since(start));

    std::mt19937 random(std::random_device{}());
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        // The previous recovery's own traffic test is over (its pool would otherwise die under
        // it, and the cache ranks that pool first), then a random moment within the interval.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        // The pool in use dies; the other one is alive.
        const std::size_t dying = round % 2 == 0 ? 0 : 4, living = 4 - dying;
        for (std::size_t i = 0; i < 4; ++i) {
            net.node(dying + i).set_behaviour(test::NodeBehaviour::dead);
            net.node(living + i).set_behaviour(test::NodeBehaviour::alive);
        }
        auto died = Clock::now();
        while (!connection::proxy_alive(port, 2.0)) {
            if (seconds_since(died) > 180) {
                std::fprintf(stderr, "no fail-over within 180 s; the log:\n%s\n",
                             files::read(paths::log_file()).value_or("").c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        times.push_back(seconds_since(died));
        std::printf("round %d: traffic again %.1f s after the pool died\n", round + 1,
                    times.back());
        std::fflush(stdout);
    }
    double worst = 0, sum = 0;
    for (double t : times) {
        worst = std::max(worst, t);
        sum += t;
    }
    std::printf("fail-over: mean %.1f s, worst %.1f s (goal: within two intervals, 40 s)\n",
                sum / static_cast<double>(times.size()), worst);
    run.stop(SIGINT, 60.0);
    return 0;
}
