// Loopback networking for the test stand-ins: owned descriptors, TCP and UDP sockets with
// time-outs, a byte relay, the SOCKS5 wire format (server and client side) and threads with
// small stacks. Shared by the engine stand-in and the simulated nodes.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace larkway::test {

// An owned file descriptor, closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A destination as a SOCKS request names it: an IP literal or a domain name, and a port.
struct HostPort {
    std::string host;
    uint16_t port = 0;
    std::string text() const;  // "host:port", IPv6 literals in brackets
};

// Parses "host:port" (IPv6 literals in brackets); nullopt when the port is missing or bad.
std::optional<HostPort> parse_host_port(const std::string& text);

// The first IPv4 address of `host` (a literal or a name) with `port`; nullopt when unknown.
std::optional<sockaddr_in> resolve_v4(const std::string& host, uint16_t port);
std::string address_text(const sockaddr_in& addr);  // "a.b.c.d"
uint16_t address_port(const sockaddr_in& addr);

// A listening TCP socket on addr:port (port 0: the system picks one). Throws on failure.
Fd listen_tcp(const std::string& addr, uint16_t port, int backlog = 1024);
// A UDP socket bound to addr:port. Throws on failure.
Fd bind_udp(const std::string& addr, uint16_t port = 0);
// The local address a socket is bound to.
sockaddr_in local_address(int fd);
uint16_t local_port(int fd);
// The address of a connected socket's peer.
sockaddr_in peer_address(int fd);

// Connects to host:port within `timeout_s`; with `source` set, the socket is first bound to
// that local address so the peer sees where the connection came from. An invalid Fd on
// failure, the reason in `error` when given (errno text, "timeout", "resolve").
Fd connect_tcp(const std::string& host, uint16_t port, double timeout_s,
               const std::string& source = "", std::string* error = nullptr);

// Blocking I/O with a time-out per call; false on time-out, error or early end of stream.
bool read_exact(int fd, void* buf, size_t n, double timeout_s);
bool write_all(int fd, const void* buf, size_t n);
bool write_all(int fd, const std::string& data);
// Reads until "\r\n\r\n" (included); stops at `limit` bytes. Extra bytes read past the end
// of the head land in `rest`. False on time-out, error, end of stream or an oversized head.
bool read_http_head(int fd, std::string& head, std::string& rest, double timeout_s,
                    size_t limit = 65536);
// Waits until fd is readable; false on time-out.
bool wait_readable(int fd, double timeout_s);

// Copies bytes both ways until both directions have ended (half-closes are passed on) or
// `idle_timeout_s` passes without traffic (<= 0: no idle limit). Returns bytes a->b, b->a.
std::pair<size_t, size_t> pump(int a, int b, double idle_timeout_s = 0);

// Ports that were free a moment ago on 127.0.0.1 (bound to port 0, then released), distinct.
std::vector<uint16_t> free_ports(size_t n);

// ---- SOCKS5 (RFC 1928), no authentication ----

namespace socks5 {
constexpr uint8_t CMD_CONNECT = 1;
constexpr uint8_t CMD_UDP_ASSOCIATE = 3;
constexpr uint8_t REP_OK = 0;
constexpr uint8_t REP_FAILURE = 1;
constexpr uint8_t REP_NOT_ALLOWED = 2;
constexpr uint8_t REP_NET_UNREACHABLE = 3;
constexpr uint8_t REP_HOST_UNREACHABLE = 4;
constexpr uint8_t REP_REFUSED = 5;
constexpr uint8_t REP_TTL_EXPIRED = 6;
constexpr uint8_t REP_CMD_UNSUPPORTED = 7;
// Not a reply code: the peer did not speak SOCKS5 or the connection ended.
constexpr int PROTOCOL_ERROR = -1;

struct Request {
    uint8_t cmd = 0;
    HostPort dst;
};

// Server side: reads the greeting (the first byte, 5, may already have been consumed),
// answers "no authentication", reads the request. nullopt on a protocol error.
std::optional<Request> accept_request(int fd, double timeout_s, bool version_consumed = false);
// Server side: the reply with a bound IPv4 address.
bool send_reply(int fd, uint8_t code, const sockaddr_in* bound = nullptr);

// Client side: greeting and CONNECT; returns the reply code or PROTOCOL_ERROR.
int client_connect(int fd, const HostPort& dst, double timeout_s);
// Client side: greeting and UDP ASSOCIATE; returns the reply code or PROTOCOL_ERROR and
// fills `relay` on success (an unspecified relay address is replaced by `server_host`).
int client_udp_associate(int fd, double timeout_s, const std::string& server_host,
                         sockaddr_in* relay);

// The UDP request header (RSV RSV FRAG ATYP ADDR PORT) followed by `data`.
std::vector<uint8_t> udp_pack(const HostPort& dst, const uint8_t* data, size_t n);
// Splits a UDP datagram into destination and payload offset; false when malformed or
// fragmented.
bool udp_unpack(const uint8_t* buf, size_t n, HostPort& dst, size_t& payload_offset);
}  // namespace socks5

// ---- threads with small stacks ----

// A joinable thread with a small stack: hundreds of relays at once stay cheap.
class SmallThread {
  public:
    SmallThread() = default;
    explicit SmallThread(std::function<void()> body);
    ~SmallThread();  // joins
    SmallThread(SmallThread&& other) noexcept;
    SmallThread& operator=(SmallThread&& other) noexcept;
    SmallThread(const SmallThread&) = delete;
    SmallThread& operator=(const SmallThread&) = delete;
    bool joinable() const { return started_; }
    void join();

  private:
    pthread_t handle_{};
    bool started_ = false;
};

// Runs `body` on a detached thread with a small stack. Throws when no thread can be made.
void spawn_detached(std::function<void()> body);

}  // namespace larkway::test
