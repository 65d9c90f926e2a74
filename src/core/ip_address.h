// IP addresses as values: parsing literals and prefixes, reading a resolved socket address,
// and telling the addresses of the user's own computer and network from public ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace larkway {

struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

    bool operator==(const IpAddress&) const = default;
};

// A literal address: dotted IPv4 or IPv6 (without brackets). Nothing for names and for
// text holding NUL.
std::optional<IpAddress> parse_ip(std::string_view text);

// The canonical text of an address: dotted IPv4, compressed lower-case IPv6.
std::string ip_text(const IpAddress& address);

// The address of a resolved IPv4 or IPv6 socket address; nothing for other families.
std::optional<IpAddress> ip_of(const sockaddr* address);

// Whether the address lies in the user's own computer or network, or names no single host:
// unspecified (0.0.0.0/8, ::), loopback, private (10/8, 172.16/12, 192.168/16, the carriers'
// shared 100.64/10, fc00::/7, fec0::/10), link-local, multicast, broadcast. An IPv4 address
// written in IPv6 form (::ffff:a.b.c.d) counts as the IPv4 address.
bool is_local(const IpAddress& address);

struct IpPrefix {
    IpAddress address;
    int bits = 0;

    bool contains(const IpAddress& other) const;
};

// "a.b.c.d/n", "x::y/n" or a lone address (all its bits).
std::optional<IpPrefix> parse_prefix(std::string_view text);

}  // namespace larkway
