// What both socket implementations share once their system headers are in: socket
// addresses from IpAddress, and the resolver's first IPv4 answer. Include it from
// socket_posix.cpp and socket_windows.cpp only, after the system headers.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "core/ip_address.h"

namespace larkway::sock::sys {

// sockaddr of an address and a port; its length goes to `len`.
template <typename Length>
sockaddr_storage address_of(const IpAddress& a, uint16_t port, Length& len) {
    sockaddr_storage ss{};
    if (a.v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, a.bytes.data(), 4);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

inline std::optional<IpAddress> first_v4(const std::string& host) {
    if (host.find('\0') != std::string::npos) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::optional<IpAddress> address = ip_of(found->ai_addr);
    freeaddrinfo(found);
    return address;
}

}  // namespace larkway::sock::sys
