// Cost of proving the installed engine untouched before every use: engine_path() hashes the
// whole file (about 45 MB) on each call. `sha256sum` on the same file is the reference; the
// ratio of the two is what matters, not the absolute figure of this machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "core/files.h"
#include "core/paths.h"
#include "engine/install.h"
#include "temp_home.h"

namespace {

using namespace larkway;

constexpr std::size_t ENGINE_BYTES = 45u << 20;

// One installed fake engine of realistic size, shared by both measurements.
struct Installed {
    test::TempHome home;
    engine::EngineBuild build;
    Installed() {
        paths::ensure_dirs();
        std::string data(ENGINE_BYTES, '\0');
        std::mt19937_64 gen(42);
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            auto v = gen();
            std::memcpy(&data[i], &v, 8);
        }
        files::write_atomic(paths::engine_file(), data, 0755);
        build = {"bench.tar.gz", std::string(64, '0'), engine::sha256_hex(data)};
    }
};

Installed& installed() {
    static Installed i;
    return i;
}

void BM_EnginePathVerify(benchmark::State& state) {
    auto& i = installed();
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine::engine_path(i.build));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ENGINE_BYTES));
}
BENCHMARK(BM_EnginePathVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumReference(benchmark::State& state) {
    auto& i = installed();
    std::string command = "sha256sum '" + paths::engine_file().string() + "'";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("sha256sum did not start");
            break;
        }
        char line[256] = {};
        std::size_t got = std::fread(line, 1, sizeof line - 1, pipe);
        ::pclose(pipe);
        if (got < 64 || i.build.binary_sha256.compare(0, 64, line, 64) != 0) {
            state.SkipWithError("sha256sum disagrees");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ENGINE_BYTES));
}
BENCHMARK(BM_Sha256sumReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
