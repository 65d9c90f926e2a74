// Fail-over as a user of `larkway run` lives it, on real protocol servers and the real engine:
// the connection's whole pool dies, and the time until traffic flows again through the local
// port is measured, with the health watch's default 20-s interval (goal: worst 20 s, mean
// 12 s). While connected, a "browser" sends a request through the port every 250 ms, as a
// user's traffic does; the pool in use (as the session record names it) dies at a random
// moment of the watch's interval, and a fresh pool of two takes over (a node that failed is not
// tried again until a scan re-tests it, so the world has a pool for each round).
// Usage: bench_failover [rounds (10)] [larkway program (this build's)]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_setup.h"
#include "connection/connector.h"
#include "connection/failover/probes.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/runtime.h"
#include "probing/tester.h"
#include "real_world.h"
#include "sim_internet.h"
#include "sim_process.h"
#include "temp_home.h"

namespace {

using namespace larkway;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::RealProtocol;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string cli = argc > 2 ? argv[2] : std::string(LARKWAY_BUILD_DIR) + "/larkway";
    test::TempHome home;
    // A pool of two for each round and one more, mixing TCP and QUIC protocols.
    const std::vector<RealProtocol> kinds = {RealProtocol::vless_reality_vision,
                                             RealProtocol::trojan_tls, RealProtocol::hysteria2,
                                             RealProtocol::shadowsocks_2022};
    constexpr std::size_t POOL = 2;
    std::vector<test::RealNodeSpec> specs;
    for (std::size_t i = 0; i < POOL * static_cast<std::size_t>(rounds + 1); ++i)
        specs.push_back({.protocol = kinds[i % kinds.size()]});
    test::RealWorld world({.nodes = specs});
    test::UseRealEngine engine;
    std::vector<Result> results;
    const std::vector<Node> records = world.records();
    for (std::size_t i = 0; i < records.size(); ++i)
        results.push_back(test::working_result(records[i], 100.0 + static_cast<double>(i)));
    state::save_results(results);
    Json settings = state::load_settings();
    settings["top"] = static_cast<int>(POOL);
    state::save_settings(settings);

    const int port = engine::free_ports(1)[0];
    // Browser-only: the bench touches no desktop setting.
    test::ChildProcess run({cli, "run", "--browser-only", "--port", std::to_string(port)});
    auto start = Clock::now();
    while (!connection::proxy_alive(port, 2.0)) {
        if (seconds_since(start) > 90 || !run.running()) {
            std::fprintf(stderr, "larkway run did not connect: %s\n", run.error_text().c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::printf("connected in %.1f s; pools of 2 real nodes, watch interval 20 s\n",
                seconds_since(start));

    std::mt19937 random(std::random_device{}());
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        // The previous recovery's own traffic test is over (its pool would otherwise die under
        // it, and the cache ranks that pool first), then a random moment within the interval;
        // the user's traffic goes on meanwhile.
        const auto quiet_until =
            Clock::now() + std::chrono::seconds(10) +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20000)(random));
        while (Clock::now() < quiet_until) {
            connection::proxy_alive(port, 2.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // The pool in use dies.
        const connection::Status status = connection::Connector().status();
        if (!status.running || !status.session || status.session->blocking) {
            std::fprintf(stderr, "round %d: not connected through a pool\n", round + 1);
            return 1;
        }
        const std::vector<std::string> in_use = status.session->endpoints();
        std::string protocols;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (std::find(in_use.begin(), in_use.end(), records[i].endpoint()) != in_use.end()) {
                world.net().node(i).set_behaviour(test::NodeBehaviour::dead);
                protocols += std::string(protocols.empty() ? "" : ", ") +
                             test::protocol_name(world.protocol(i));
            }
        auto died = Clock::now();
        bool log_kept = round > 0;
        while (!connection::proxy_alive(port, 2.0)) {
            // What the engine of the dead pool wrote, before a new engine starts its log over.
            const char* keep = std::getenv("BENCH_FAILOVER_ENGINE_LOG");
            if (!log_kept && keep && seconds_since(died) > 2.5) {
                fs::copy_file(paths::engine_log_file(), keep, fs::copy_options::overwrite_existing);
                log_kept = true;
            }
            if (seconds_since(died) > 180) {
                std::fprintf(stderr, "no fail-over within 180 s; the log:\n%s\n",
                             files::read(paths::log_file()).value_or("").c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        times.push_back(seconds_since(died));
        std::printf("round %d: traffic again %.1f s after the pool (%s) died\n", round + 1,
                    times.back(), protocols.c_str());
        std::fflush(stdout);
    }
    double worst = 0, sum = 0;
    for (double t : times) {
        worst = std::max(worst, t);
        sum += t;
    }
    std::printf(
        "fail-over over %zu rounds: mean %.1f s, worst %.1f s (goal: worst 20 s, mean 12 s)\n",
        times.size(), sum / static_cast<double>(times.size()), worst);
    run.stop(SIGINT, 60.0);
    return 0;
}
