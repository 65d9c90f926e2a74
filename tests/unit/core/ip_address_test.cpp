// Addresses of the user's own computer and network told from public ones.
#include "core/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace larkway {
namespace {

TEST(IpAddress, LocalAndPublicAddresses) {
    for (const char* local : {"0.0.0.0",
                              "0.1.2.3",
                              "127.0.0.1",
                              "127.255.0.9",
                              "10.0.0.1",
                              "172.16.0.1",
                              "172.31.255.255",
                              "192.168.1.1",
                              "100.64.0.1",
                              "100.127.255.254",
                              "169.254.169.254",
                              "224.0.0.251",
                              "239.1.1.1",
                              "255.255.255.255",
                              "::",
                              "::1",
                              "fe80::1",
                              "febf::1",
                              "fec0::1",
                              "fc00::1",
                              "fd12:3456::1",
                              "ff02::1",
                              "::ffff:127.0.0.1",
                              "::ffff:192.168.0.1"}) {
        auto address = parse_ip(local);
        // Stops the test here, since the next line dereferences the optional.
        ASSERT_TRUE(address) << local;
        EXPECT_TRUE(is_local(*address)) << local;
    }
    for (const char* outside :
         {"1.1.1.1", "8.8.8.8", "172.15.255.255", "172.32.0.1", "192.167.1.1", "100.63.255.255",
          "100.128.0.1", "169.253.1.1", "223.255.255.255", "198.51.100.7", "2001:db8::1",
          "2a00:1450::1", "::ffff:8.8.8.8", "fe7f::1"}) {
        auto address = parse_ip(outside);
        ASSERT_TRUE(address) << outside;
        EXPECT_FALSE(is_local(*address)) << outside;
    }
    // Host names, the short form 127.1, brackets and a zone suffix are all refused: only a bare,
    // complete address parses.
    for (const char* not_literal :
         {"", "localhost", "example.com", "127.1", "1.2.3.4.5", "[::1]", "::1%eth0"})
        EXPECT_FALSE(parse_ip(not_literal)) << not_literal;
    // The length 11 keeps the zero byte and the "x" after the nine characters of the address; a
    // parser that stopped at the zero would accept it.
    EXPECT_FALSE(parse_ip(std::string("127.0.0.1\0x", 11)));
}

TEST(IpAddress, PrefixesContainTheirAddresses) {
    struct Case {
        const char* prefix;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.9.8.7", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.0.0/20", "10.1.15.255", true},
        {"10.1.0.0/20", "10.1.16.0", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"127.0.0.0/8", "::ffff:127.0.0.2", true},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"127.0.0.0/8", "::1", false},
    };
    for (const Case& c : cases) {
        auto prefix = parse_prefix(c.prefix);
        auto address = parse_ip(c.address);
        ASSERT_TRUE(prefix && address) << c.prefix << " " << c.address;
        EXPECT_EQ(prefix->contains(*address), c.inside) << c.prefix << " " << c.address;
    }
    // Lengths above 32 and 128, an empty or non-numeric length, and a bad address before the
    // slash.
    for (const char* bad : {"127.0.0.0/33", "::/129", "127.0.0.0/", "127.0.0.0/x", "h/8"})
        EXPECT_FALSE(parse_prefix(bad)) << bad;
}

}  // namespace
}  // namespace larkway
