// The simulated internet itself: what each node behaviour looks like on the wire to a SOCKS5
// client, what the endpoints answer for traffic from a node, and that a thousand nodes stay
// cheap.
#include "sim_internet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sim_stun.h"
#include "socks_wire.h"
#include "temp_home.h"

namespace larkway::test {
namespace {

using namespace std::chrono_literals;

// A SOCKS5 CONNECT through `node` to 127.0.0.1:port; the reply code, the tunnel in `out`.
int tunnel(SimNode& node, int port, Fd& out) {
    // Assigning to `out` replaces the tunnel of the previous call, so a test can run one Fd
    // through many nodes in turn.
    out = connect_tcp(node.address(), node.port(), 2.0);
    // -2 marks a node whose own TCP port could not be reached, which keeps it apart from the SOCKS
    // reply codes of a node that answered and refused.
    if (!out) return -2;
    return socks5::client_connect(out.get(), HostPort{"127.0.0.1", static_cast<uint16_t>(port)},
                                  3.0);
}

// A plain GET through a tunnel; the whole answer (head and body) as it came.
std::string get(int fd, const std::string& target) {
    // "Connection: close" makes the server end the answer by closing, and that close is what ends
    // the read loop. Without it each call would sit out the 3 second wait.
    write_all(fd, "GET " + target + " HTTP/1.1\r\nHost: sim\r\nConnection: close\r\n\r\n");
    std::string answer;
    char buf[4096];
    while (wait_readable(fd, 3.0)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error. Either way whatever arrived so
        // far is returned, and the caller's matcher decides.
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
}

class SimInternetTest : public ::testing::Test {
  protected:
    // As a fixture member it exists before the test body builds its SimInternet and goes away
    // after it, so the settings the network writes land in this folder.
    TempHome home_;
};

TEST_F(SimInternetTest, NodeBehavioursAsASocksClientSeesThem) {
    // The order of this list is the index used in net.node(i) below: 0 is the default node, 3 cuts
    // port 8080, 5 answers the health check itself.
    SimInternet net({.nodes = {{},
                               {.behaviour = NodeBehaviour::dead},
                               {.behaviour = NodeBehaviour::refusing},
                               {.behaviour = NodeBehaviour::cut_8080},
                               {.behaviour = NodeBehaviour::blocks_sites},
                               {.behaviour = NodeBehaviour::health_403}}});
    const int health = net.health().port(), p8080 = net.health_8080().port(),
              site = net.site(0).port();
    Fd t;
    EXPECT_EQ(tunnel(net.node(0), health, t), socks5::REP_OK);
    EXPECT_THAT(get(t.get(), "/generate_204"), ::testing::StartsWith("HTTP/1.1 204"));
    EXPECT_EQ(tunnel(net.node(1), health, t), -2);  // refused at connect
    EXPECT_EQ(tunnel(net.node(2), health, t), socks5::REP_REFUSED);
    // Nodes 3 and 4 are each tried twice, once on the destination they block and once on another,
    // to show that the refusal depends on the destination and not on the node being down.
    EXPECT_EQ(tunnel(net.node(3), p8080, t), socks5::REP_NOT_ALLOWED);
    EXPECT_EQ(tunnel(net.node(3), health, t), socks5::REP_OK);
    EXPECT_EQ(tunnel(net.node(4), site, t), socks5::REP_NOT_ALLOWED);
    EXPECT_EQ(tunnel(net.node(4), p8080, t), socks5::REP_OK);
    EXPECT_EQ(tunnel(net.node(5), health, t), socks5::REP_OK);
    EXPECT_THAT(get(t.get(), "/generate_204"), ::testing::StartsWith("HTTP/1.1 403"));
    EXPECT_EQ(net.health().count("/generate_204"), 1u);  // only the alive node's came through
}

TEST_F(SimInternetTest, DyingNodeResetsAfterItsTime) {
    SimInternet net({.nodes = {{.behaviour = NodeBehaviour::dying, .die_after_s = 0.3}}});
    Fd t;
    EXPECT_EQ(tunnel(net.node(0), net.health().port(), t), socks5::REP_OK);
    std::this_thread::sleep_for(400ms);
    // The test excludes success only, because a reset may reach the client at different moments of
    // the connect or the handshake. The sleep of 400 ms leaves 100 ms beyond the node's 0.3 s.
    EXPECT_NE(tunnel(net.node(0), net.health().port(), t), socks5::REP_OK);
    EXPECT_EQ(net.node(0).resets(), 1u);
}

TEST_F(SimInternetTest, GeolocationSeesTheNodeItCameThrough) {
    SimInternet net({.nodes = {{.country = "RU"}, {.country = "DE", .exit_ip = "192.0.2.5"}}});
    Fd t;
    ASSERT_EQ(tunnel(net.node(0), net.geo_primary().port(), t), socks5::REP_OK);
    std::string answer = get(t.get(), "/json/?fields=query,countryCode");
    Json body = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    // Without an exit_ip the service reports the node's own loopback address; the second node sets
    // one, and that value is reported instead.
    EXPECT_EQ(body["query"], net.node(0).address());
    EXPECT_EQ(body["countryCode"], "RU");

    ASSERT_EQ(tunnel(net.node(1), net.geo_primary().port(), t), socks5::REP_OK);
    answer = get(t.get(), "/json/?fields=query,countryCode");
    body = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["query"], "192.0.2.5");
    EXPECT_EQ(body["countryCode"], "DE");

    // The endpoints went into the app folder's settings.
    std::ifstream settings(home_.path() / "settings.json");
    std::string text((std::istreambuf_iterator<char>(settings)), {});
    EXPECT_THAT(text, ::testing::HasSubstr(net.geo_primary().url("/json/")));
    EXPECT_THAT(text, ::testing::HasSubstr(net.stun().endpoint()));
}

TEST_F(SimInternetTest, StunAnswersWithTheSourceItSaw) {
    SimStun stun;
    Fd sock = bind_udp("127.10.7.9");
    auto to = *resolve_v4("127.0.0.1", stun.port());
    const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto request = stun::binding_request(id);
    ::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    ASSERT_TRUE(wait_readable(sock.get(), 2.0));
    uint8_t buf[512];
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    // 20 bytes of STUN header plus one IPv4 address attribute of 12 (4 of type and length, 8 of
    // value). Bytes 8 to 19 of the header are the transaction id, which must come back unchanged.
    ASSERT_EQ(n, 32);
    EXPECT_EQ(std::vector<uint8_t>(buf + 8, buf + 20), std::vector<uint8_t>(id, id + 12));
    EXPECT_EQ(stun::mapped_address(buf, static_cast<size_t>(n)),
              "127.10.7.9:" + std::to_string(local_port(sock.get())));

    stun.set_reply_bytes(0);
    ::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    EXPECT_FALSE(wait_readable(sock.get(), 0.3));
    // The unanswered request is counted too, so the silence comes from the reply setting and not
    // from a lost datagram.
    EXPECT_EQ(stun.requests(), 2u);
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    // For a line such as "Threads:\t12" the part after the 8-character label is "\t12", and stoi
    // skips the tab. -1 means that no such line was found.
    return -1;
}

TEST_F(SimInternetTest, AThousandIdleNodesCostNoThreads) {
    SimInternet net({.install = false});
    // Taken after the network is built, so threads of its endpoints are not charged to the nodes.
    int before = thread_count();
    for (int i = 0; i < 1000; ++i) net.add_node();
    EXPECT_LE(thread_count() - before, 1);  // at most the shared acceptor, once per process
    EXPECT_EQ(net.records().size(), 1000u);
    EXPECT_EQ(net.record(999).server, net.node(999).address());
    // The last node added must still serve a real request, so being idle and cheap does not mean
    // being inert.
    Fd t;
    EXPECT_EQ(tunnel(net.node(999), net.health().port(), t), socks5::REP_OK);
    EXPECT_THAT(get(t.get(), "/generate_204"), ::testing::StartsWith("HTTP/1.1 204"));
}

}  // namespace
}  // namespace larkway::test
