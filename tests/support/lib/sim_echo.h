// Small loopback servers that show where traffic came from: a TCP server answering every
// connection with an HTTP response whose body is the caller's address, and a UDP server that
// echoes each datagram back. Both note the source addresses they saw.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "socks_wire.h"

namespace larkway::test {

// Answers "HTTP/1.1 200 OK" with the body "{peer address}" and closes; also fine as a raw TCP
// peer (a CONNECT tunnel): it reads up to the end of an HTTP head or the first chunk.
class SimWhoami {
  public:
    explicit SimWhoami(const std::string& address = "127.0.0.1");
    ~SimWhoami();
    SimWhoami(const SimWhoami&) = delete;
    SimWhoami& operator=(const SimWhoami&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    size_t connections() const { return connections_.load(); }
    std::vector<std::string> sources() const;  // peer addresses, in order of arrival

  private:
    void loop();
    Fd listener_, wake_read_, wake_write_;
    uint16_t port_ = 0;
    std::string address_;
    std::atomic<size_t> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> sources_;
    std::unique_ptr<SmallThread> thread_;
};

// Echoes every datagram to its sender.
class SimUdpEcho {
  public:
    explicit SimUdpEcho(const std::string& address = "127.0.0.1");
    ~SimUdpEcho();
    SimUdpEcho(const SimUdpEcho&) = delete;
    SimUdpEcho& operator=(const SimUdpEcho&) = delete;

    uint16_t port() const { return port_; }
    size_t datagrams() const { return datagrams_.load(); }
    std::vector<std::string> sources() const;

  private:
    void loop();
    Fd socket_, wake_read_, wake_write_;
    uint16_t port_ = 0;
    std::atomic<size_t> datagrams_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> sources_;
    std::unique_ptr<SmallThread> thread_;
};

}  // namespace larkway::test
