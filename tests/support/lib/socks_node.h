// A simulated free VPN node: a SOCKS5 server on a loopback address that forwards TCP
// (CONNECT) and UDP (UDP ASSOCIATE) to their destinations from its own 127.x.y.z address,
// so that a server behind it sees which node the traffic left through. The engine stand-in
// speaks SOCKS5 to it for every node outbound; the node's behaviour decides what a test sees.
//
// Nodes are cheap: every listener of the process is served by one shared accept thread, and a
// node owns threads only while connections to it are open, so a benchmark can start a thousand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "socks_wire.h"

namespace larkway::test {

// How a node treats the requests it gets.
enum class NodeBehaviour {
    alive,     // forwards everything, after the optional added latency
    refusing,  // answers every request with `refuse_code`
    no_udp,    // forwards TCP, answers UDP ASSOCIATE with "command not supported"
    // Nothing listens: a node made dead has its port bound but not listening, so connections
    // are refused; a node switched to dead later resets every new connection.
    dead,
    health_403,    // a middlebox answers every request to a health port with 403
    slow,          // holds every request for `slow_delay` first: past any check's time-out
    dying,         // works until `die_after_s` past its first request, then resets everything
    cut_8080,      // refuses connections to `port_8080` (the non-standard port check)
    blocks_sites,  // refuses connections to `site_ports` (the domestic sites)
};

// "alive", "dead", ...: for node names and test output.
const char* behaviour_name(NodeBehaviour b);

struct SimNodeOptions {
    // Where the node listens, and the source address of everything it sends on.
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks one
    NodeBehaviour behaviour = NodeBehaviour::alive;
    // Added before the node answers a CONNECT or relays a UDP datagram.
    std::chrono::milliseconds latency{0};
    uint8_t refuse_code = socks5::REP_REFUSED;
    double connect_timeout_s = 5.0;  // for the node's own outgoing connections
    // slow: how long a request is held before it is served (a stop cuts it short).
    std::chrono::milliseconds slow_delay{30000};
    // dying: seconds from the first request to the node's death.
    double die_after_s = 1.0;
    // health_403: destination ports taken for the health endpoint.
    std::vector<uint16_t> health_ports = {};
    // cut_8080: the destination port taken for "8080" (the simulated one has a port of its own).
    uint16_t port_8080 = 8080;
    // blocks_sites: destination ports of the domestic sites.
    std::vector<uint16_t> site_ports = {};
};

class SimNode {
  public:
    // Starts serving at once; throws when the address cannot be bound.
    explicit SimNode(SimNodeOptions options = {});
    ~SimNode();  // stop()
    SimNode(const SimNode&) = delete;
    SimNode& operator=(const SimNode&) = delete;

    // Closes the listener and every open connection and waits for all threads.
    void stop();

    const std::string& address() const { return options_.address; }
    uint16_t port() const { return port_; }
    std::string endpoint() const { return address() + ":" + std::to_string(port_); }
    // A node outbound that the engine stand-in turns into SOCKS5 to this node.
    std::string outbound_json(const std::string& type = "vless") const;

    NodeBehaviour behaviour() const { return behaviour_.load(); }
    void set_behaviour(NodeBehaviour b) { behaviour_.store(b); }

    // SOCKS requests seen (CONNECT and UDP ASSOCIATE, refused ones too).
    size_t requests() const { return requests_.load(); }
    size_t tcp_requests() const { return tcp_requests_.load(); }
    size_t udp_associations() const { return udp_associations_.load(); }
    size_t udp_datagrams() const { return udp_datagrams_.load(); }
    // Connections reset because the node was dead or had died.
    size_t resets() const { return resets_.load(); }
    // Threads serving connections right now.
    size_t open_connections() const;

  private:
    void on_accept(int fd);
    void serve(int fd);
    void serve_connect(int fd, const HostPort& dst);
    void serve_403(int fd);
    void serve_udp(int fd);
    void track(int fd);
    void untrack(int fd);
    // Waits `d` unless the node stops first; false when it stopped.
    bool pause(std::chrono::milliseconds d);
    void delay() { pause(options_.latency); }
    bool has_died() const;

    SimNodeOptions options_;
    std::atomic<NodeBehaviour> behaviour_;
    Fd listener_;
    bool registered_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> requests_{0}, tcp_requests_{0}, udp_associations_{0}, udp_datagrams_{0},
        resets_{0};
    std::atomic<long long> first_request_ns_{-1};  // steady clock, -1 before the first

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    std::set<int> open_fds_;  // shut down on stop so blocked threads return
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        SmallThread thread;
    };
    std::list<Worker> workers_;  // finished ones are reaped as new connections come
};

}  // namespace larkway::test
