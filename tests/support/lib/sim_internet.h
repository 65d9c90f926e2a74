// The simulated internet of one test or benchmark, started in one call: simulated nodes (each a
// SOCKS5 server on its own 127.x.y.z address with a behaviour) and every outside endpoint the
// application talks to, on loopback with a test CA made at start-up:
//   - health ("/generate_204", 204) and its "8080" twin on a port of its own;
//   - the speed test ("/__down?bytes=N", HTTPS) and the CDN trace ("/cdn-cgi/trace", HTTPS);
//   - both geolocation services (HTTP "/json/" with query/countryCode, HTTPS "/json" with
//     ip/country), which map the caller's source address (the node it came through) to an
//     exit address and a country from a table;
//   - the two domestic sites (HTTPS, root path) and a STUN server (UDP);
//   - one programmable HTTPS server standing in for the raw-file host, GitHub's API,
//     jsDelivr, release downloads and the WARP API (tests add the routes they need).
// Unless told otherwise it writes these endpoints into the current LARKWAY_HOME's
// settings.json and trusts its CA, so make a TempHome first.
//
//   larkway::test::TempHome home;
//   larkway::test::SimInternet net({.nodes = {{}, {.behaviour = NodeBehaviour::health_403}}});
//   std::vector<larkway::Node> nodes = net.records();  // ready for the engine stand-in
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/models.h"
#include "https_server.h"
#include "sim_stun.h"
#include "socks_node.h"
#include "test_ca.h"

namespace larkway::test {

struct SimNodeSpec {
    NodeBehaviour behaviour = NodeBehaviour::alive;
    std::chrono::milliseconds latency{0};
    // What the geolocation services say about traffic leaving through this node.
    std::string country = "DE";
    std::string exit_ip = {};  // empty: the node's own address, the source the services see
    double die_after_s = 1.0;  // dying
    std::chrono::milliseconds slow_delay{30000};  // slow
    // The outbound type of the node's record: trojan, vless, vmess, shadowsocks, hysteria2.
    std::string protocol = "trojan";
    std::string address = {};  // empty: the next free 127.x.y.z of this internet
};

struct SimInternetOptions {
    std::vector<SimNodeSpec> nodes = {};
    // Write the endpoints into the current LARKWAY_HOME and trust the test CA.
    bool install = true;
};

class SimInternet {
  public:
    explicit SimInternet(SimInternetOptions options = {});
    ~SimInternet();  // stops every node and server
    SimInternet(const SimInternet&) = delete;
    SimInternet& operator=(const SimInternet&) = delete;

    // Adds a node after start-up; returns its index.
    size_t add_node(const SimNodeSpec& spec = {});

    size_t size() const { return nodes_.size(); }
    SimNode& node(size_t i) { return *nodes_.at(i); }
    // Node records in node order, each an outbound the engine stand-in leads to its node.
    const Node& record(size_t i) const { return records_.at(i); }
    const std::vector<Node>& records() const { return records_; }

    // The leak detector: requests that reached an outside endpoint (health, speed test, trace,
    // geolocation, sites, the web host) from anywhere but a node, i.e. directly instead of
    // through the tunnel.
    std::size_t direct_requests() const;

    // What the geolocation services answer for requests from `source` (a node's address).
    void set_geo(const std::string& source, const std::string& exit_ip, const std::string& country);

    HttpServer& health() { return *health_; }
    HttpServer& health_8080() { return *health_8080_; }
    HttpServer& speed() { return *speed_; }
    HttpServer& trace() { return *trace_; }
    HttpServer& geo_primary() { return *geo_primary_; }
    HttpServer& geo_secondary() { return *geo_secondary_; }
    HttpServer& site(size_t i) { return *sites_.at(i); }
    HttpServer& web() { return *web_; }
    SimStun& stun() { return *stun_; }
    const TestCa& ca() const { return *ca_; }

    // The settings.json "endpoints" object that points the application here.
    Json endpoints() const;
    // Writes endpoints() into the current LARKWAY_HOME and trusts the test CA.
    void install() const;

  private:
    struct Geo {
        std::string exit_ip, country;
    };
    Geo geo_for(const std::string& source) const;
    std::string next_address();

    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<HttpServer> health_, health_8080_, speed_, trace_, geo_primary_, geo_secondary_,
        web_;
    std::vector<std::unique_ptr<HttpServer>> sites_;
    std::unique_ptr<SimStun> stun_;
    std::vector<std::unique_ptr<SimNode>> nodes_;
    std::vector<Node> records_;
    size_t next_address_ = 0;

    mutable std::mutex geo_mutex_;
    std::map<std::string, Geo> geo_;
};

// A node record whose outbound the engine stand-in accepts and leads to `address:port`.
Node sim_node_record(const std::string& protocol, const std::string& address, int port,
                     const std::string& name);

}  // namespace larkway::test
