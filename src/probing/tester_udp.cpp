// The UDP check: the SOCKS5 greeting and UDP ASSOCIATE over TCP, then one STUN Binding
// request through the relay the engine named. Every wait goes through the caller's waiter,
// so the check can share its thread with the node's HTTP checks.
#include <chrono>
#include <mutex>
#include <random>

#include "core/socket.h"
#include "net/endpoints.h"
#include "probing/tester.h"
#include "probing/tester_udp.h"

namespace larkway::probing {

namespace {

using sock::Clock;

// A STUN server's address is looked up once in a while, not by each of hundreds of checks
// (the look-up blocks, and its answer does not change within a scan).
constexpr auto STUN_ADDRESS_TTL = std::chrono::minutes(5);

class Socket {
  public:
    explicit Socket(sock::Handle h) : h_(h) {}
    ~Socket() { sock::close(h_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    sock::Handle get() const { return h_; }
    bool valid() const { return h_ != sock::NO_SOCKET; }

  private:
    sock::Handle h_;
};

Clock::time_point after(double seconds) {
    int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
    return Clock::now() + std::chrono::milliseconds(ms);
}

class Steps {
  public:
    explicit Steps(const udp::SocketWait& wait) : wait_(wait) {}

    bool connect_loopback(sock::Handle h, uint16_t port, double timeout) {
        auto rc = sock::start_connect(h, sock::loopback(), port);
        if (rc == sock::AGAIN)
            return wait_(h, sock::WRITABLE, after(timeout)) && !sock::connect_failed(h);
        return rc == 0;
    }

    bool send_all(sock::Handle h, const uint8_t* data, size_t n, double timeout) {
        auto deadline = after(timeout);
        while (n > 0) {
            auto w = sock::send_some(h, data, n);
            if (w == sock::AGAIN) {
                if (!wait_(h, sock::WRITABLE, deadline)) return false;
                continue;
            }
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    bool read_exact(sock::Handle h, uint8_t* out, size_t n, double timeout) {
        auto deadline = after(timeout);
        while (n > 0) {
            if (!wait_(h, sock::READABLE, deadline)) return false;
            auto r = sock::recv_some(h, out, n);
            if (r == sock::AGAIN) continue;
            if (r <= 0) return false;  // an error, or the peer closed early
            out += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // A datagram goes out whole or not at all.
    bool send_datagram(sock::Handle h, const udp::Datagram& datagram, double timeout) {
        auto deadline = after(timeout);
        for (;;) {
            auto w = sock::send_some(h, datagram.data(), datagram.size());
            if (w != sock::AGAIN) return w == static_cast<std::ptrdiff_t>(datagram.size());
            if (!wait_(h, sock::WRITABLE, deadline)) return false;
        }
    }

    // The first datagram before the deadline: its size, or -1.
    std::ptrdiff_t first_datagram(sock::Handle h, double timeout) {
        auto deadline = after(timeout);
        uint8_t answer[2048];
        for (;;) {
            if (!wait_(h, sock::READABLE, deadline)) return -1;
            auto n = sock::recv_some(h, answer, sizeof answer);
            if (n != sock::AGAIN) return n;  // a refused relay port shows as an error here
        }
    }

  private:
    const udp::SocketWait& wait_;
};

std::array<uint8_t, 12> transaction_id() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::array<uint8_t, 12> id{};
    for (auto& b : id) b = static_cast<uint8_t>(gen() & 0xff);
    return id;
}

std::optional<std::array<uint8_t, 4>> stun_address(const std::string& host) {
    static std::mutex mutex;
    static std::string cached_host;
    static std::optional<std::array<uint8_t, 4>> cached;
    static Clock::time_point cached_at;
    std::lock_guard lock(mutex);
    if (cached && cached_host == host && Clock::now() - cached_at < STUN_ADDRESS_TTL) return cached;
    std::optional<IpAddress> found = sock::resolve_v4(host);
    if (!found) return std::nullopt;  // a failure is asked again next time
    std::array<uint8_t, 4> address{};
    std::copy_n(found->bytes.begin(), 4, address.begin());
    cached_host = host;
    cached = address;
    cached_at = Clock::now();
    return cached;
}

}  // namespace

bool udp::plain_wait(sock::Handle h, short want, sock::Clock::time_point deadline) {
    return sock::wait(h, want, deadline);
}

bool detail::udp_ok(int port, double timeout, const udp::SocketWait& wait) {
    if (port <= 0 || port > 65535 || !sock::ready()) return false;
    Steps steps(wait);
    Socket tcp(sock::open(sock::Kind::Stream));
    if (!tcp.valid() || !steps.connect_loopback(tcp.get(), static_cast<uint16_t>(port), timeout))
        return false;

    uint8_t choice[2];
    if (!steps.send_all(tcp.get(), udp::GREETING.data(), udp::GREETING.size(), timeout) ||
        !steps.read_exact(tcp.get(), choice, sizeof choice, timeout))
        return false;
    std::array<uint8_t, 10> reply{};
    if (!steps.send_all(tcp.get(), udp::ASSOCIATE.data(), udp::ASSOCIATE.size(), timeout) ||
        !steps.read_exact(tcp.get(), reply.data(), reply.size(), timeout))
        return false;
    std::optional<uint16_t> relay_port = udp::relay_port(reply);
    if (!relay_port) return false;

    auto [host, stun_port] = udp::stun_target(endpoints().stun);
    auto stun_ip = stun_address(host);
    if (!stun_ip) return false;

    Socket datagrams(sock::open(sock::Kind::Datagram));
    // Connected: only datagrams from the relay reach this socket.
    if (!datagrams.valid() || !steps.connect_loopback(datagrams.get(), *relay_port, timeout))
        return false;
    if (!steps.send_datagram(datagrams.get(),
                             udp::stun_datagram(*stun_ip, stun_port, transaction_id()), timeout))
        return false;
    return steps.first_datagram(datagrams.get(), timeout) >=
           static_cast<std::ptrdiff_t>(udp::MIN_ANSWER);
}

}  // namespace larkway::probing
