// The bytes of the UDP check: the SOCKS5 greeting and UDP ASSOCIATE request, and the datagram
// that carries a STUN Binding request through the relay; and how the check waits.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/socket.h"

namespace larkway::probing::udp {

inline constexpr std::array<uint8_t, 3> GREETING = {0x05, 0x01, 0x00};
// UDP ASSOCIATE for the unspecified address 0.0.0.0, port 0.
inline constexpr std::array<uint8_t, 10> ASSOCIATE = {0x05, 0x03, 0x00, 0x01, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00};
inline constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
// Without a port in the endpoints value, the well-known port of public STUN servers.
inline constexpr uint16_t DEFAULT_STUN_PORT = 19302;
// A SOCKS header for an IPv4 address plus a STUN header: the least an answer can be.
inline constexpr size_t MIN_ANSWER = 30;

using Datagram = std::array<uint8_t, 30>;

// How the check waits for one of its sockets: true once it is ready for `want`, false at the
// deadline. A node's other checks can run inside the wait (net::RequestSet::wait).
using SocketWait = std::function<bool(sock::Handle, short want, sock::Clock::time_point)>;
// A plain wait on the socket alone.
bool plain_wait(sock::Handle h, short want, sock::Clock::time_point deadline);

// SOCKS5 UDP header (00 00, fragment 00, type 01, address, port) and a STUN Binding request
// header (type 0x0001, length 0, magic cookie, transaction ID), all big-endian.
inline Datagram stun_datagram(const std::array<uint8_t, 4>& ipv4, uint16_t port,
                              const std::array<uint8_t, 12>& transaction_id) {
    Datagram d{};
    d[3] = 0x01;
    for (size_t i = 0; i < 4; ++i) d[4 + i] = ipv4[i];
    d[8] = static_cast<uint8_t>(port >> 8);
    d[9] = static_cast<uint8_t>(port & 0xff);
    d[10] = 0x00;
    d[11] = 0x01;  // Binding request
    d[12] = d[13] = 0x00;
    for (int i = 0; i < 4; ++i) d[14 + i] = static_cast<uint8_t>(STUN_MAGIC_COOKIE >> (24 - 8 * i));
    for (size_t i = 0; i < 12; ++i) d[18 + i] = transaction_id[i];
    return d;
}

// The relay port of a SOCKS5 reply to UDP ASSOCIATE (10 bytes); nothing when the reply code
// is not 0. The relay address in the reply is ignored: the relay is always the engine's own.
inline std::optional<uint16_t> relay_port(const std::array<uint8_t, 10>& reply) {
    if (reply[1] != 0) return std::nullopt;
    return static_cast<uint16_t>(reply[8] << 8 | reply[9]);
}

// The STUN server's host and port from the endpoints value "host:port"; the port is a
// configuration value like the host (tests run their server on a port of their own).
inline std::pair<std::string, uint16_t> stun_target(const std::string& value) {
    auto colon = value.rfind(':');
    if (colon == std::string::npos || value.find(']', colon) != std::string::npos)
        return {value, DEFAULT_STUN_PORT};
    std::string host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string_view digits = std::string_view(value).substr(colon + 1);
    int port = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error == std::errc() && end == digits.data() + digits.size() && port > 0 && port < 65536)
        return {host, static_cast<uint16_t>(port)};
    return {host, DEFAULT_STUN_PORT};
}

}  // namespace larkway::probing::udp
