// A STUN server (RFC 5389) on loopback UDP for the node checks' UDP test: it answers every
// Binding request with a Binding success response carrying XOR-MAPPED-ADDRESS, the source
// address it saw, so a test knows which node a datagram left through. It can be told to
// answer short or not at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "socks_wire.h"

namespace larkway::test {

namespace stun {
constexpr uint32_t MAGIC_COOKIE = 0x2112A442;
constexpr uint16_t BINDING_REQUEST = 0x0001;
constexpr uint16_t BINDING_SUCCESS = 0x0101;
constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;
constexpr size_t HEADER_SIZE = 20;

// A Binding request: the 20-byte header with the given 12-byte transaction ID.
std::vector<uint8_t> binding_request(const uint8_t transaction_id[12]);
// The Binding success response to `request` for a client at `mapped` (32 bytes).
std::vector<uint8_t> binding_response(const uint8_t* request, const sockaddr_in& mapped);
// "a.b.c.d:port" from a Binding success response's XOR-MAPPED-ADDRESS; nullopt when the
// message is not one or carries no such IPv4 attribute.
std::optional<std::string> mapped_address(const uint8_t* message, size_t n);
}  // namespace stun

class SimStun {
  public:
    explicit SimStun(const std::string& address = "127.0.0.1");
    ~SimStun();
    SimStun(const SimStun&) = delete;
    SimStun& operator=(const SimStun&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:{port}": the endpoints record's "stun" value.
    std::string endpoint() const;

    // Send only the first `n` bytes of each response (0: answer nothing); nullopt: whole.
    void set_reply_bytes(std::optional<size_t> n);

    // Binding requests received, and the source address of each.
    size_t requests() const { return requests_.load(); }
    std::vector<std::string> sources() const;

    void stop();

  private:
    void loop();
    std::string address_;
    Fd socket_, wake_read_, wake_write_;
    uint16_t port_ = 0;
    std::atomic<size_t> requests_{0};
    mutable std::mutex mutex_;
    std::optional<size_t> reply_bytes_;
    std::vector<std::string> sources_;
    std::unique_ptr<SmallThread> thread_;
};

}  // namespace larkway::test
