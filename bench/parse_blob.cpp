// parse_blob over a generated list of 100,000 links of every scheme (one in a hundred
// malformed), as plain text and as one base64 blob, on one thread. Reports links per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json_text.h"
#include "sources/parsers.h"
#include "sources/parsers_text.h"

namespace {

using larkway::sources::b64encode;
using larkway::sources::parse_blob;

constexpr int LINKS = 100'000;

std::string link(int i) {
    std::string n = std::to_string(i);
    std::string host = "node" + n + ".example.net";
    std::string port = std::to_string(1000 + i % 60000);
    if (i % 100 == 99) return "vless://broken-" + n + "@" + host;  // no port: skipped
    switch (i % 9) {
        case 0:
            return "vless://" + n + "-4b1f-9c1e-0a1b2c3d4e5f@" + host + ":" + port +
                   "?security=reality&encryption=none&pbk=Zq4fM0rT6y2aVbWx&sid=6ba85179e30d4fc2"
                   "&sni=www.microsoft.com&fp=chrome&type=tcp&flow=xtls-rprx-vision#"
                   "%F0%9F%87%A9%F0%9F%87%AA%20DE-" +
                   n;
        case 1:
            return "vless://" + n + "-4b1f@" + host + ":443?security=tls&type=ws&host=" + host +
                   "&path=%2Fws%3Fed%3D2048&sni=" + host + "&alpn=h2%2Chttp%2F1.1#WS-" + n;
        case 2:
            return "trojan://secret" + n + "@" + host + ":" + port + "?sni=" + host +
                   "&type=grpc&serviceName=grpc" + n + "&allowInsecure=1#TR-" + n;
        case 3:
            return "ss://" + b64encode("chacha20-ietf-poly1305:pass" + n) + "@" + host + ":" +
                   port + "#SS-" + n;
        case 4:
            return "ss://" +
                   b64encode("aes-256-gcm:pw" + n + "@" + host + ":" + port, true, false) +
                   "#old-" + n;
        case 5:
            return "hysteria2://auth" + n + "@" + host + ":" + port + "?sni=" + host +
                   "&insecure=1&obfs=salamander&obfs-password=o" + n + "#HY-" + n;
        case 6:
            return "hy2://" + host + ":" + port + "?auth=a" + n;
        case 7: {
            larkway::Json j = {{"v", "2"},
                               {"ps", "Россия " + n},
                               {"add", host},
                               {"port", port},
                               {"id", n + "-b831-4c2e"},
                               {"aid", "0"},
                               {"scy", "auto"},
                               {"net", "ws"},
                               {"type", "none"},
                               {"host", host},
                               {"path", "/vm" + n},
                               {"tls", "tls"},
                               {"sni", host}};
            return "vmess://" + b64encode(larkway::json_text::spaced(j));
        }
        default:
            return "trojan://p" + n + "@" + host + ":" + port + "?security=none#plain-" + n;
    }
}

const std::string& plain_list() {
    static const std::string text = [] {
        std::string t = "# generated list\n";
        for (int i = 0; i < LINKS; ++i) t += link(i) + "\n";
        return t;
    }();
    return text;
}

void BM_ParseBlobPlain(benchmark::State& state) {
    const std::string& text = plain_list();
    size_t nodes = 0;
    for (auto _ : state) {
        auto result = parse_blob(text, "https://bench.example/list.txt");
        nodes = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.SetItemsProcessed(state.iterations() * LINKS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ParseBlobBase64(benchmark::State& state) {
    const std::string text = b64encode(plain_list());
    size_t nodes = 0;
    for (auto _ : state) {
        auto result = parse_blob(text, "https://bench.example/list.txt");
        nodes = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.SetItemsProcessed(state.iterations() * LINKS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_ParseBlobPlain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ParseBlobBase64)->Unit(benchmark::kMillisecond)->Iterations(5);

std::filesystem::path g_home;

}  // namespace

int main(int argc, char** argv) {
    // Skipped links write a debug line through the application log: keep it out of the
    // real app folder.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "larkway-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
        g_home = pattern;
        setenv("LARKWAY_HOME", pattern.c_str(), 1);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (!g_home.empty()) std::filesystem::remove_all(g_home, ec);
    return 0;
}
