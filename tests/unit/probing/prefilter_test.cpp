// The TCP prefilter: which nodes survive a plain connection to their server, on loopback
// listeners that accept, refuse, never answer, or sit behind a name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "https_env.h"
#include "names.h"
#include "net/endpoints.h"
#include "probing/batch.h"
#include "probing/host_names.h"
#include "socks_wire.h"
#include "temp_home.h"

namespace larkway::probing {

namespace {

using test::names;

using test::Fd;

// Real nodes may not lead into the local network; these tests' servers are on loopback,
// which the test addresses open for them (as the simulated internet does).
class LoopbackAllowed {
  public:
    LoopbackAllowed() {
        test::set_endpoints(Json{{"test_addresses", Json::array({"127.0.0.0/8", "::1"})}});
    }
    ~LoopbackAllowed() { reload_endpoints(); }

  private:
    test::TempHome home_;
};

Node node(const std::string& protocol, const std::string& server, int port,
          const std::string& name) {
    Node n;
    n.protocol = protocol;
    n.server = server;
    n.port = port;
    n.name = name;
    n.outbound = {{"type", protocol}, {"server", server}, {"server_port", port}};
    return n;
}

// A TCP port on 127.0.0.1 that is bound but not listening: connections are refused, and
// nobody else can take the port while the socket lives.
Fd refusing_port() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// A listener that never accepts and whose queue is full: the kernel drops further
// handshakes, so a connection attempt hangs until the caller gives up.
struct Silent {
    Fd listener;
    std::vector<Fd> fillers;
    uint16_t port = 0;
    bool full = false;

    Silent() {
        listener = test::listen_tcp("127.0.0.1", 0, 0);
        port = test::local_port(listener.get());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 16 && !full; ++i) {
            Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c.get(), POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) full = true;
            fillers.push_back(std::move(c));
        }
    }
};

TEST(EncodeHost, NamesTheResolverCanBeAskedFor) {
    struct Case {
        std::string host;
        std::optional<std::string> encoded;
    };
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    const std::vector<Case> cases = {
        {"example.com", "example.com"},
        {"Sub-1.Example.com.", "Sub-1.Example.com"},
        {"_srv.example.com", "_srv.example.com"},
        {"203.0.113.7", "203.0.113.7"},
        {"2001:db8::1", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"bücher.de", "xn--bcher-kva.de"},
        {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
        {"例え。テスト", "xn--r8jz45g.xn--zckzah"},
        {label63 + ".com", label63 + ".com"},
        {"", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"bad\x01host.com", std::nullopt},
        {"tab\there.com", std::nullopt},
        {"пр имер.рф", std::nullopt},
        {"nbsp\xc2\xa0here.com", std::nullopt},
        {label64 + ".com", std::nullopt},
        {"a..b", std::nullopt},
        {".leading", std::nullopt},
        {"slash/host", std::nullopt},
        {"bad\xff\xfeutf8", std::nullopt},
        {[] {
             std::string s;
             for (int i = 0; i < 70; ++i) s += "ж";
             return s + ".com";
         }(),
         std::nullopt},  // its ACE label passes 63 bytes
        {label63 + "." + label63 + "." + label63 + "." + label63 + ".com", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_host(c.host), c.encoded) << c.host;
}

TEST(FilterReachable, KeepsWhatAnswersAndUdpProtocolsInInputOrder) {
    LoopbackAllowed loopback;
    Fd open_v4 = test::listen_tcp("127.0.0.1", 0);
    const int open_port = test::local_port(open_v4.get());
    Fd refused = refusing_port();
    const int refused_port = test::local_port(refused.get());
    Silent silent;
    ASSERT_TRUE(silent.full) << "the silent listener's queue never filled";

    const std::vector<Node> nodes = {
        node("hysteria2", "127.0.0.1", refused_port, "udp-hy2"),
        node("trojan", "127.0.0.1", refused_port, "refused"),
        node("vless", "127.0.0.1", open_port, "open"),
        node("trojan", "127.0.0.1", silent.port, "silent"),
        node("tuic", "no such host\x01", 443, "udp-tuic"),
        node("vmess", "localhost", open_port, "by-name"),
        node("trojan", "exa mple.com", open_port, "space"),
        node("trojan", std::string(64, 'a') + ".com", open_port, "long-label"),
        node("trojan", "bad\x7fhost", open_port, "control"),
        node("shadowsocks", "127.0.0.1", 0, "port-0"),
        node("wireguard", "", 0, "udp-wg"),
        node("trojan", "[127.0.0.1", open_port, "broken-literal"),
    };
    auto kept = filter_reachable(nodes, 3, 0.4);
    EXPECT_EQ(names(kept),
              (std::vector<std::string>{"udp-hy2", "open", "udp-tuic", "by-name", "udp-wg"}));
}

// A name is judged by where it leads: a public list's name for the user's own machine or
// network is dropped like such an address would be, TCP and UDP protocols alike.
TEST(FilterReachable, NamesLeadingIntoTheLocalNetworkAreDropped) {
    test::TempHome home;
    reload_endpoints();
    Fd open_v4 = test::listen_tcp("127.0.0.1", 0);
    const int port = test::local_port(open_v4.get());
    auto kept = filter_reachable({node("trojan", "localhost", port, "tcp-home"),
                                  node("hysteria2", "localhost", 443, "udp-home"),
                                  node("hysteria2", "bad\x01name", 443, "udp-no-name")},
                                 2, 1.0);
    EXPECT_EQ(names(kept), std::vector<std::string>{"udp-no-name"});
}

TEST(FilterReachable, TriesEveryAddressOfTheServer) {
    LoopbackAllowed loopback;
    // Only the IPv4 loopback listens; "localhost" may resolve to ::1 first, which refuses.
    Fd v4 = test::listen_tcp("127.0.0.1", 0);
    const int port = test::local_port(v4.get());
    auto kept = filter_reachable({node("trojan", "localhost", port, "v4")}, 1, 2.0);
    EXPECT_EQ(names(kept), std::vector<std::string>{"v4"});
}

TEST(FilterReachable, ReachesIpv6Servers) {
    LoopbackAllowed loopback;
    Fd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(v6.get(), 16) != 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    socklen_t len = sizeof a;
    ::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin6_port);
    auto kept = filter_reachable(
        {node("vless", "::1", port, "v6"), node("vless", "127.0.0.1", port, "v4-only")}, 2, 1.0);
    // Nothing listens on the IPv4 side of that port number (or something else does, which
    // would still show that the IPv6 node was kept).
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front().name, "v6");
}

TEST(FilterReachable, EmptyListAndManyNodesThroughFewPermits) {
    LoopbackAllowed loopback;
    EXPECT_TRUE(filter_reachable({}, 300, 1.0).empty());
    Fd open = test::listen_tcp("127.0.0.1", 0);
    const int port = test::local_port(open.get());
    Fd refused = refusing_port();
    const int refused_port = test::local_port(refused.get());
    std::vector<Node> nodes;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        bool up = i % 3 != 0;
        nodes.push_back(node("trojan", "127.0.0.1", up ? port : refused_port, std::to_string(i)));
        if (up) expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(names(filter_reachable(nodes, 2, 1.0)), expected);
}

}  // namespace
}  // namespace larkway::probing
