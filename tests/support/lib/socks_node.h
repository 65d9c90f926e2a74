// A simulated free VPN node: a SOCKS5 server on a loopback address that forwards TCP
// (CONNECT) and UDP (UDP ASSOCIATE) to their destinations from its own 127.x.y.z address,
// so that a server behind it sees which node the traffic left through. The engine stand-in
// speaks SOCKS5 to it for every node outbound; the node's behaviour decides what a test sees.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "socks_wire.h"

namespace larkway::test {

// How a node treats the requests it gets. Further kinds (dead, 403 on health, slow, dying
// after a pause, cutting port 8080, blocking sites) slot in here.
enum class NodeBehaviour {
    alive,     // forwards everything, after the optional added latency
    refusing,  // answers every request with `refuse_code`
    no_udp,    // forwards TCP, answers UDP ASSOCIATE with "command not supported"
};

struct SimNodeOptions {
    // Where the node listens, and the source address of everything it sends on.
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks one
    NodeBehaviour behaviour = NodeBehaviour::alive;
    // Added before the node answers a CONNECT or relays a UDP datagram.
    std::chrono::milliseconds latency{0};
    uint8_t refuse_code = socks5::REP_REFUSED;
    double connect_timeout_s = 5.0;  // for the node's own outgoing connections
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

  private:
    void accept_loop();
    void serve(int fd);
    void serve_connect(int fd, const HostPort& dst);
    void serve_udp(int fd);
    void track(int fd);
    void untrack(int fd);
    void delay() const;

    SimNodeOptions options_;
    std::atomic<NodeBehaviour> behaviour_;
    Fd listener_;
    Fd wake_read_, wake_write_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> requests_{0}, tcp_requests_{0}, udp_associations_{0}, udp_datagrams_{0};

    std::mutex mutex_;
    std::set<int> open_fds_;  // shut down on stop so blocked threads return
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        SmallThread thread;
    };
    std::list<Worker> workers_;  // finished ones are reaped as new connections come
    std::unique_ptr<SmallThread> acceptor_;
};

}  // namespace larkway::test
