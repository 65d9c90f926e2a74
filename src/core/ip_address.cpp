#include "core/ip_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cstring>
#include <string>

namespace larkway {
namespace {

// The IPv4 address held in an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<IpAddress> mapped_v4(const IpAddress& a) {
    static constexpr uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!a.v6 || std::memcmp(a.bytes.data(), PREFIX, sizeof PREFIX) != 0) return std::nullopt;
    IpAddress v4;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
}

bool local_v4(const uint8_t* b) {
    return b[0] == 0 ||                             // "this network", unspecified
           b[0] == 10 ||                            // private
           b[0] == 127 ||                           // loopback
           (b[0] == 100 && (b[1] & 0xC0) == 64) ||  // carriers' shared range
           (b[0] == 169 && b[1] == 254) ||          // link-local
           (b[0] == 172 && (b[1] & 0xF0) == 16) ||  // private
           (b[0] == 192 && b[1] == 168) ||          // private
           (b[0] & 0xF0) == 224 ||                  // multicast
           (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);  // broadcast
}

bool local_v6(const uint8_t* b) {
    static constexpr uint8_t ZERO[15] = {};
    bool first_zero = std::memcmp(b, ZERO, 15) == 0;
    return (first_zero && (b[15] == 0 || b[15] == 1)) ||  // unspecified, loopback
           (b[0] & 0xFE) == 0xFC ||                       // unique local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||     // link-local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ||     // site-local (old private)
           b[0] == 0xFF;                                  // multicast
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string z(text);
    IpAddress a;
    if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::optional<IpAddress> ip_of(const sockaddr* address) {
    if (!address) return std::nullopt;
    IpAddress a;
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        std::memcpy(a.bytes.data(), &in.sin_addr, 4);
        return a;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
        return a;
    }
    return std::nullopt;
}

bool is_local(const IpAddress& address) {
    if (auto v4 = mapped_v4(address)) return local_v4(v4->bytes.data());
    return address.v6 ? local_v6(address.bytes.data()) : local_v4(address.bytes.data());
}

bool IpPrefix::contains(const IpAddress& other) const {
    IpAddress probe = other;
    if (!address.v6) {
        if (auto v4 = mapped_v4(other)) probe = *v4;
    }
    if (probe.v6 != address.v6) return false;
    int whole = bits / 8, rest = bits % 8;
    if (std::memcmp(probe.bytes.data(), address.bytes.data(), static_cast<size_t>(whole)) != 0)
        return false;
    if (rest == 0) return true;
    auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (probe.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

std::string ip_text(const IpAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer))
        return "";
    return buffer;
}

std::optional<IpPrefix> parse_prefix(std::string_view text) {
    size_t slash = text.find('/');
    auto address = parse_ip(text.substr(0, slash));
    if (!address) return std::nullopt;
    int max_bits = address->v6 ? 128 : 32;
    int bits = max_bits;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (error != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
            bits > max_bits)
            return std::nullopt;
    }
    return IpPrefix{*address, bits};
}

}  // namespace larkway
