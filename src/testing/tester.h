// Measures one node that already runs behind a local engine port: latency, exit address and
// country, local sites, a non-standard port, UDP, optional speed, and survival after a pause.
#pragma once

#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"
#include "sources/net.h"

namespace larkway::testing {

// The knobs of one testing run.
struct TestOptions {
    int concurrency = 256;         // check slots: nodes in an active phase at once
    int batch_size = 64;           // nodes per engine process
    int attempts = 3;              // latency probes in the first phase
    double startup_timeout = 6.0;  // until a batch engine's last port accepts, seconds
    double request_timeout = 6.0;  // one latency probe, the port check, each UDP step
    double meta_timeout = 8.0;     // each geolocation request
    bool speed = false;
    long long speed_bytes = 2'000'000;
    double speed_timeout = 15.0;
    double hold_s = 15.0;          // pause before the survival probe; 0 = no hold phase
};

// The run's check slots, shared by every node of every batch.
using CheckSlots = std::counting_semaphore<1 << 20>;

inline constexpr const char* BAD_CONFIG = "движок не принял конфиг узла";
inline constexpr double LOCAL_TIMEOUT_S = 10.0;

// Country code → domestic sites that must open through a node exiting there (from the
// endpoints record: "RU" → the two RU sites).
std::map<std::string, std::vector<std::string>> LOCAL_SITES();

// One node through the proxy "http://127.0.0.1:{port}". Throws only for unexpected failures.
Result _check(net::Client& client, const std::string& proxy, const Node& node,
              const TestOptions& options, CheckSlots& slots);

Result _blank_result(const Node& node);
Result _failed(const Node& node, const std::string& error);

struct Latency {
    std::optional<double> ms;
    std::string error;
};
Latency _latency(net::Client& client, const std::string& proxy, int attempts, double timeout);

// (exit address, upper-case country code); both empty when no service answered.
std::pair<std::string, std::string> _meta(net::Client& client, const std::string& proxy,
                                          double timeout);
std::optional<bool> _local_ok(net::Client& client, const std::string& proxy,
                              const std::string& country);
bool _ports_ok(net::Client& client, const std::string& proxy, double timeout);
bool _udp_ok(int port, double timeout);
std::optional<double> _speed(net::Client& client, const std::string& proxy, long long bytes,
                             double timeout);

// Exit address and country through an already running local proxy on 127.0.0.1:{port}.
std::pair<std::string, std::string> probe_exit(int port, double timeout = 10.0);

}  // namespace larkway::testing
