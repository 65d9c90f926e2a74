// The UDP check: the SOCKS5 greeting and UDP ASSOCIATE over TCP, then one STUN Binding
// request through the relay the engine named. The sockets themselves are in the
// per-system files behind tester_udp_io.h.
#include <chrono>
#include <random>

#include "sources/endpoints.h"
#include "testing/tester.h"
#include "testing/tester_udp.h"
#include "testing/tester_udp_io.h"

namespace larkway::testing {

namespace {

namespace io = udp::io;
using Clock = io::Clock;

class Socket {
  public:
    explicit Socket(io::Handle h) : h_(h) {}
    ~Socket() {
        if (h_ != io::NO_SOCKET) io::close(h_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    io::Handle get() const { return h_; }
    bool valid() const { return h_ != io::NO_SOCKET; }

  private:
    io::Handle h_;
};

Clock::time_point after(double seconds) {
    int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
    return Clock::now() + std::chrono::milliseconds(ms);
}

bool connect_loopback(io::Handle h, uint16_t port, double timeout) {
    auto rc = io::start_connect(h, port);
    if (rc == io::AGAIN) return io::wait_writable(h, after(timeout)) && !io::connect_failed(h);
    return rc == 0;
}

bool send_all(io::Handle h, const uint8_t* data, size_t n, double timeout) {
    auto deadline = after(timeout);
    while (n > 0) {
        auto w = io::send_some(h, data, n);
        if (w == io::AGAIN) {
            if (!io::wait_writable(h, deadline)) return false;
            continue;
        }
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_exact(io::Handle h, uint8_t* out, size_t n, double timeout) {
    auto deadline = after(timeout);
    while (n > 0) {
        if (!io::wait_readable(h, deadline)) return false;
        auto r = io::recv_some(h, out, n);
        if (r == io::AGAIN) continue;
        if (r <= 0) return false;  // an error, or the peer closed early
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A datagram goes out whole or not at all.
bool send_datagram(io::Handle h, const udp::Datagram& datagram, double timeout) {
    auto deadline = after(timeout);
    for (;;) {
        auto w = io::send_some(h, datagram.data(), datagram.size());
        if (w != io::AGAIN) return w == static_cast<std::ptrdiff_t>(datagram.size());
        if (!io::wait_writable(h, deadline)) return false;
    }
}

std::array<uint8_t, 12> transaction_id() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::array<uint8_t, 12> id{};
    for (auto& b : id) b = static_cast<uint8_t>(gen() & 0xff);
    return id;
}

}  // namespace

bool _udp_ok(int port, double timeout) {
    if (port <= 0 || port > 65535 || !io::ready()) return false;
    Socket tcp(io::open(io::Kind::Stream));
    if (!tcp.valid() || !connect_loopback(tcp.get(), static_cast<uint16_t>(port), timeout))
        return false;

    uint8_t choice[2];
    if (!send_all(tcp.get(), udp::GREETING.data(), udp::GREETING.size(), timeout) ||
        !read_exact(tcp.get(), choice, sizeof choice, timeout))
        return false;
    uint8_t reply[10];
    if (!send_all(tcp.get(), udp::ASSOCIATE.data(), udp::ASSOCIATE.size(), timeout) ||
        !read_exact(tcp.get(), reply, sizeof reply, timeout))
        return false;
    if (reply[1] != 0) return false;
    // The relay is always on the engine's own address; the one in the reply is ignored.
    uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);

    auto [host, stun_port] = udp::stun_target(endpoints().stun);
    auto stun_ip = io::resolve_v4(host);
    if (!stun_ip) return false;

    Socket sock(io::open(io::Kind::Datagram));
    // Connected: only datagrams from the relay reach this socket.
    if (!sock.valid() || !connect_loopback(sock.get(), relay_port, timeout)) return false;
    if (!send_datagram(sock.get(), udp::stun_datagram(*stun_ip, stun_port, transaction_id()),
                       timeout))
        return false;

    auto deadline = after(timeout);
    uint8_t answer[2048];
    for (;;) {
        if (!io::wait_readable(sock.get(), deadline)) return false;
        auto n = io::recv_some(sock.get(), answer, sizeof answer);
        if (n == io::AGAIN) continue;
        // A refused relay port shows as an error here; anything else is the first datagram.
        return n >= static_cast<std::ptrdiff_t>(udp::MIN_ANSWER);
    }
}

}  // namespace larkway::testing
