// What every front end pays for one drawing of the state: VpnApp::snapshot() with 5,000 cached
// results over 40 countries and a running connection (goal: at most 5 ms). Each call reads the
// session file, checks the engine process and its port, ranks the cached results, lists the
// locations, asks whether autostart is registered and reads the second-hop profile; the
// results file itself is read again only when it changes.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "app_core_access.h"
#include "app_setup.h"
#include "connection/connector.h"
#include "core/state.h"
#include "engine/runtime.h"
#include "temp_home.h"

namespace {

using namespace larkway;

constexpr int RESULTS = 5000;

struct Stand {
    test::TempHome home;
    std::unique_ptr<app::VpnApp> app;

    Stand() {
        test::install_engine();
        std::mt19937 gen(7);
        std::vector<Result> results;
        for (int i = 0; i < RESULTS; ++i) {
            Node node;
            node.protocol = "trojan";
            node.server = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
            node.port = 443;
            node.name = "node " + std::to_string(i);
            node.outbound = Json{{"type", "trojan"},
                                 {"server", node.server},
                                 {"server_port", 443},
                                 {"password", "p"},
                                 {"tls", {{"enabled", true}}}};
            std::string country = {static_cast<char>('A' + i % 20), static_cast<char>('A' + i % 2)};
            Result r = test::working_result(node, 50.0 + gen() % 900, country);
            r.alive = i % 3 != 0;
            results.push_back(r);
        }
        state::save_results(results);
        app::AppSystem system = app::real_app_system();
        system.connector.is_admin = [] { return false; };
        // A connection through a few of the nodes (the stand-in opens its port for any).
        std::vector<Node> pool;
        for (int i = 1; i < 9; ++i) pool.push_back(results[i].as_node());
        connection::Connector(system.connector)
            .start(pool, {.port = engine::free_ports(1)[0], .set_system_proxy = false});
        app = std::make_unique<app::VpnApp>([] {}, system);
        test::core(*app).snapshot();  // the first call reads the results file
    }
    ~Stand() { connection::Connector().stop(); }
};

void BM_Snapshot(benchmark::State& state) {
    static Stand stand;
    for (auto _ : state) {
        Json snap = test::core(*stand.app).snapshot();
        if (!snap["connected"].get<bool>()) {
            state.SkipWithError("the connection is not running");
            break;
        }
        benchmark::DoNotOptimize(snap);
        state.counters["alive"] = snap["alive"].get<double>();
        state.counters["countries"] = static_cast<double>(snap["locations"].size());
    }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Never the settings of the person running it.
    char folder[] = "/tmp/larkway-bench-settings-XXXXXX";
    if (::mkdtemp(folder)) {
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", folder, 1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
