// Measures one node that already runs behind a local engine port: latency, exit address and
// country, local sites, a non-standard port, UDP, optional speed, and survival after a pause.
// A check runs in two phases (the first, and the survival probe after the hold), so that a
// caller can run the phases on worker threads and let the hold pass without a thread.
#pragma once

#include <map>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"
#include "net/net.h"
#include "probing/tester_udp.h"

namespace larkway::probing {

// The knobs of one testing run.
struct TestOptions {
    int concurrency = 256;  // check slots: nodes in an active phase at once
    int batch_size = 64;    // nodes per engine process
    // What the run's engines may take at once, MB (by the estimate of ENGINE_PROGRAM_MB once,
    // and ENGINE_BASE_MB and ENGINE_NODE_MB for each): it bounds how many run together; one
    // always runs.
    double engine_budget_mb = 384.0;
    int attempts = 3;              // latency probes in the first phase
    double startup_timeout = 6.0;  // until a batch engine's last port accepts, seconds
    double request_timeout = 6.0;  // one latency probe, the port check, each UDP step
    double meta_timeout = 8.0;     // each geolocation request
    bool speed = false;
    long long speed_bytes = 2'000'000;
    double speed_timeout = 15.0;
    double hold_s = 15.0;  // pause before the survival probe; 0 = no hold phase
    // Asked to stop (the program is quitting): engines end, holds end, nothing new starts,
    // and the run ends within about a second with Cancelled.
    std::stop_token stop{};
};

// The run's check slots, shared by every node of every batch.
using CheckSlots = std::counting_semaphore<1 << 20>;

// One engine's memory under checks, MB, as measured on the real engine (bench_real_scan): its
// program's pages (about 22 MB, shared by every engine running, so counted once per run), and
// each engine's own memory, about 5 MB at its start and 0.36 MB per node under checks (a
// 64-node batch peaks at about 29 MB of its own, 51 MB with the program).
inline constexpr double ENGINE_PROGRAM_MB = 22.0;
inline constexpr double ENGINE_BASE_MB = 6.0;
inline constexpr double ENGINE_NODE_MB = 0.4;

inline constexpr const char* BAD_CONFIG = "движок не принял конфиг узла";
inline constexpr double LOCAL_TIMEOUT_S = 10.0;

// Country code → domestic sites that must open through a node exiting there (from the
// endpoints record: "RU" → the two RU sites).
std::map<std::string, std::vector<std::string>> LOCAL_SITES();

// Exit address and country through an already running local proxy on 127.0.0.1:{port}.
std::pair<std::string, std::string> probe_exit(int port, double timeout = 10.0);

// The result of a node that was not checked (or whose check failed before it began).
Result blank_result(const Node& node);
Result failed(const Node& node, const std::string& error, Failure failure = Failure::broken);

// What the first phase found, and what the survival probe needs of it.
struct FirstPhase {
    Result result;
    double first_median = 0.0;  // ms; meaningful only when result.alive
};

// The first phase of one node through the proxy "http://127.0.0.1:{port}": latency, and for a
// node that answers, the first geolocation service, port and UDP at once, then the second
// service when the first gave nothing, the local sites of the country found, and the optional
// speed. Runs on the calling thread. Throws only for unexpected failures.
FirstPhase first_phase(net::Client& client, const std::string& proxy, const Node& node,
                       const TestOptions& options);

// Latency probes the survival check makes at most after the hold before it calls the node cut.
inline constexpr int SURVIVAL_ATTEMPTS = 3;

// The survival probe after the hold: latency probes until one answers, at most
// SURVIVAL_ATTEMPTS; the result is final afterwards.
void survival(net::Client& client, const std::string& proxy, const TestOptions& options,
              FirstPhase& phase);

namespace detail {

// One node end to end on the calling thread: the first phase and the survival probe each
// under one of `slots`, the hold slept in between. For single checks and tests; batches run
// the phases on their workers instead.
Result check(net::Client& client, const std::string& proxy, const Node& node,
             const TestOptions& options, CheckSlots& slots);

struct Latency {
    std::optional<double> ms;
    std::string error;
};
// The median of the answered probes; when none answered, the strongest reason among them.
// Probes go one after the other; once one has timed out, the rest go at once.
Latency latency(net::Client& client, const std::string& proxy, int attempts, double timeout);
// How much a probe's failure text says about the node: 0 none, 1 a failed connection, 2 a
// status the health address answered with, 3 a 4xx status.
int evidence_weight(const std::string& error);

// (exit address, upper-case country code); both empty when no service answered.
std::pair<std::string, std::string> meta(net::Client& client, const std::string& proxy,
                                         double timeout);
std::optional<bool> local_ok(net::Client& client, const std::string& proxy,
                             const std::string& country);
bool ports_ok(net::Client& client, const std::string& proxy, double timeout);
bool udp_ok(int port, double timeout, const udp::SocketWait& wait = udp::plain_wait);
std::optional<double> speed(net::Client& client, const std::string& proxy, long long bytes,
                            double timeout);

// (exit address, upper-case country) of one geolocation answer body, from the service's own
// field names; nothing when the body is not a JSON object or names no address.
std::optional<std::pair<std::string, std::string>> geo_answer(const std::string& body,
                                                              const char* ip_field,
                                                              const char* country_field);

}  // namespace detail
}  // namespace larkway::probing
