#include "socks_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace larkway::test {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

bool poll_one(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in make_v4(const std::string& addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + addr);
    return sa;
}

// Stack size of relay threads; sanitizers need more room for their redzones.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t SMALL_STACK = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t SMALL_STACK = 1024 * 1024;
#else
constexpr size_t SMALL_STACK = 256 * 1024;
#endif
#else
constexpr size_t SMALL_STACK = 256 * 1024;
#endif

void* thread_entry(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
        // A relay's failure ends that relay only.
    }
    return nullptr;
}

pthread_t start_small(std::function<void()> body, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, SMALL_STACK);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* heap = new std::function<void()>(std::move(body));
    pthread_t handle{};
    int rc = pthread_create(&handle, &attr, thread_entry, heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heap;
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    return handle;
}

}  // namespace

// ---- Fd ----

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// ---- addresses ----

std::string HostPort::text() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<HostPort> parse_host_port(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return HostPort{host, static_cast<uint16_t>(value)};
}

std::optional<sockaddr_in> resolve_v4(const std::string& host, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
    // The simulated internet's own names are its servers on 127.0.0.1, never asked of the
    // computer's resolver: a test that watches that resolver sees only what the program
    // under test asked (real_world.h).
    if (host.ends_with(".sim.test")) {
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        return sa;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return sa;
}

std::string address_text(const sockaddr_in& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    return buf;
}

uint16_t address_port(const sockaddr_in& addr) {
    return ntohs(addr.sin_port);
}

// ---- sockets ----

Fd listen_tcp(const std::string& addr, uint16_t port, int backlog) {
    sockaddr_in sa = make_v4(addr, port);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw_errno("socket");
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw_errno("bind " + addr + ":" + std::to_string(port));
    if (::listen(fd.get(), backlog) != 0) throw_errno("listen");
    return fd;
}

Fd bind_udp(const std::string& addr, uint16_t port) {
    sockaddr_in sa = make_v4(addr, port);
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) throw_errno("socket");
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw_errno("bind udp " + addr + ":" + std::to_string(port));
    return fd;
}

sockaddr_in local_address(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa;
}

uint16_t local_port(int fd) {
    return address_port(local_address(fd));
}

sockaddr_in peer_address(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa;
}

Fd connect_tcp(const std::string& host, uint16_t port, double timeout_s, const std::string& source,
               std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return Fd();
    };
    auto target = resolve_v4(host, port);
    if (!target) return fail("resolve");
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(std::strerror(errno));
    if (!source.empty()) {
        sockaddr_in local{};
        try {
            local = make_v4(source, 0);
        } catch (const std::exception&) {
            return fail("bad source address");
        }
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return fail(std::strerror(errno));
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*target), sizeof *target);
    if (rc != 0 && errno != EINPROGRESS) return fail(std::strerror(errno));
    if (rc != 0) {
        if (!poll_one(fd.get(), POLLOUT, static_cast<int>(timeout_s * 1000)))
            return fail("timeout");
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) return fail(std::strerror(so_error));
    }
    ::fcntl(fd.get(), F_SETFL, flags);
    return fd;
}

bool wait_readable(int fd, double timeout_s) {
    return poll_one(fd, POLLIN, static_cast<int>(timeout_s * 1000));
}

bool read_exact(int fd, void* buf, size_t n, double timeout_s) {
    auto deadline = deadline_after(timeout_s);
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
        if (!poll_one(fd, POLLIN, ms_left(deadline))) return false;
        ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const std::string& data) {
    return write_all(fd, data.data(), data.size());
}

bool read_http_head(int fd, std::string& head, std::string& rest, double timeout_s, size_t limit) {
    auto deadline = deadline_after(timeout_s);
    std::string buf;
    char chunk[4096];
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = buf.substr(0, end + 4);
            rest = buf.substr(end + 4);
            return true;
        }
        if (buf.size() >= limit) return false;
        if (!poll_one(fd, POLLIN, ms_left(deadline))) return false;
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        buf.append(chunk, static_cast<size_t>(r));
    }
}

std::pair<size_t, size_t> pump(int a, int b, double idle_timeout_s) {
    std::vector<char> buf(16384);
    size_t sent[2] = {0, 0};
    bool open[2] = {true, true};  // direction 0: a->b, 1: b->a
    int from[2] = {a, b};
    int to[2] = {b, a};
    int idle_ms = idle_timeout_s > 0 ? static_cast<int>(idle_timeout_s * 1000) : -1;
    while (open[0] || open[1]) {
        pollfd p[2];
        int map[2];
        int n = 0;
        for (int d = 0; d < 2; ++d) {
            if (!open[d]) continue;
            p[n] = {from[d], POLLIN, 0};
            map[n++] = d;
        }
        int r = ::poll(p, static_cast<nfds_t>(n), idle_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // idle time-out or error
        for (int i = 0; i < n; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int d = map[i];
            ssize_t got = ::recv(from[d], buf.data(), buf.size(), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0 || !write_all(to[d], buf.data(), static_cast<size_t>(got))) {
                open[d] = false;
                ::shutdown(to[d], SHUT_WR);
                if (got < 0) {  // a reset ends both directions
                    open[0] = open[1] = false;
                }
                continue;
            }
            sent[d] += static_cast<size_t>(got);
        }
    }
    return {sent[0], sent[1]};
}

std::vector<uint16_t> free_ports(size_t n) {
    // Hold every socket until all are bound so that the ports are distinct.
    std::vector<Fd> held;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < n; ++i) {
        held.push_back(listen_tcp("127.0.0.1", 0, 1));
        ports.push_back(local_port(held.back().get()));
    }
    return ports;
}

// ---- SOCKS5 ----

namespace socks5 {

namespace {

bool read_address(int fd, uint8_t atyp, HostPort& dst, double timeout_s) {
    uint8_t buf[256];
    if (atyp == 1) {
        if (!read_exact(fd, buf, 6, timeout_s)) return false;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, buf, text, sizeof text);
        dst.host = text;
        dst.port = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
        return true;
    }
    if (atyp == 3) {
        uint8_t len = 0;
        if (!read_exact(fd, &len, 1, timeout_s) || len == 0) return false;
        if (!read_exact(fd, buf, len + 2u, timeout_s)) return false;
        dst.host.assign(reinterpret_cast<char*>(buf), len);
        dst.port = static_cast<uint16_t>(buf[len] << 8 | buf[len + 1]);
        return true;
    }
    if (atyp == 4) {
        if (!read_exact(fd, buf, 18, timeout_s)) return false;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, buf, text, sizeof text);
        dst.host = text;
        dst.port = static_cast<uint16_t>(buf[16] << 8 | buf[17]);
        return true;
    }
    return false;
}

void append_address(std::vector<uint8_t>& out, const HostPort& dst) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, dst.host.c_str(), &v4) == 1) {
        out.push_back(1);
        auto* b = reinterpret_cast<uint8_t*>(&v4);
        out.insert(out.end(), b, b + 4);
    } else if (inet_pton(AF_INET6, dst.host.c_str(), &v6) == 1) {
        out.push_back(4);
        auto* b = reinterpret_cast<uint8_t*>(&v6);
        out.insert(out.end(), b, b + 16);
    } else {
        out.push_back(3);
        size_t len = dst.host.size() > 255 ? 255 : dst.host.size();
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), dst.host.begin(), dst.host.begin() + static_cast<long>(len));
    }
    out.push_back(static_cast<uint8_t>(dst.port >> 8));
    out.push_back(static_cast<uint8_t>(dst.port & 0xff));
}

// Greeting plus request; returns the reply code and fills `bound`.
int client_request(int fd, uint8_t cmd, const HostPort& dst, double timeout_s, HostPort& bound) {
    const uint8_t greeting[3] = {5, 1, 0};
    uint8_t choice[2];
    if (!write_all(fd, greeting, 3) || !read_exact(fd, choice, 2, timeout_s)) return PROTOCOL_ERROR;
    if (choice[0] != 5 || choice[1] != 0) return PROTOCOL_ERROR;
    std::vector<uint8_t> req = {5, cmd, 0};
    append_address(req, dst);
    if (!write_all(fd, req.data(), req.size())) return PROTOCOL_ERROR;
    uint8_t head[4];
    if (!read_exact(fd, head, 4, timeout_s) || head[0] != 5) return PROTOCOL_ERROR;
    if (!read_address(fd, head[3], bound, timeout_s))
        return head[1] != 0 ? head[1] : PROTOCOL_ERROR;
    return head[1];
}

}  // namespace

std::optional<Request> accept_request(int fd, double timeout_s, bool version_consumed) {
    uint8_t head[2];
    if (version_consumed) {
        head[0] = 5;
        if (!read_exact(fd, head + 1, 1, timeout_s)) return std::nullopt;
    } else if (!read_exact(fd, head, 2, timeout_s) || head[0] != 5) {
        return std::nullopt;
    }
    uint8_t methods[255];
    if (head[1] == 0 || !read_exact(fd, methods, head[1], timeout_s)) return std::nullopt;
    bool no_auth = false;
    for (int i = 0; i < head[1]; ++i) no_auth |= methods[i] == 0;
    if (!no_auth) {
        const uint8_t none[2] = {5, 0xff};
        write_all(fd, none, 2);
        return std::nullopt;
    }
    const uint8_t chosen[2] = {5, 0};
    if (!write_all(fd, chosen, 2)) return std::nullopt;
    uint8_t req[4];
    if (!read_exact(fd, req, 4, timeout_s) || req[0] != 5) return std::nullopt;
    Request out;
    out.cmd = req[1];
    if (!read_address(fd, req[3], out.dst, timeout_s)) return std::nullopt;
    return out;
}

bool send_reply(int fd, uint8_t code, const sockaddr_in* bound) {
    uint8_t reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    if (bound) {
        std::memcpy(reply + 4, &bound->sin_addr, 4);
        std::memcpy(reply + 8, &bound->sin_port, 2);
    }
    return write_all(fd, reply, sizeof reply);
}

int client_connect(int fd, const HostPort& dst, double timeout_s) {
    HostPort bound;
    return client_request(fd, CMD_CONNECT, dst, timeout_s, bound);
}

int client_udp_associate(int fd, double timeout_s, const std::string& server_host,
                         sockaddr_in* relay) {
    HostPort bound;
    int code = client_request(fd, CMD_UDP_ASSOCIATE, HostPort{"0.0.0.0", 0}, timeout_s, bound);
    if (code != REP_OK) return code;
    std::string host = bound.host;
    if (host == "0.0.0.0" || host == "::" || host.empty()) host = server_host;
    auto addr = resolve_v4(host, bound.port);
    if (!addr) return PROTOCOL_ERROR;
    if (relay) *relay = *addr;
    return REP_OK;
}

std::vector<uint8_t> udp_pack(const HostPort& dst, const uint8_t* data, size_t n) {
    std::vector<uint8_t> out = {0, 0, 0};
    append_address(out, dst);
    out.insert(out.end(), data, data + n);
    return out;
}

bool udp_unpack(const uint8_t* buf, size_t n, HostPort& dst, size_t& payload_offset) {
    if (n < 4 || buf[2] != 0) return false;
    size_t off = 4;
    if (buf[3] == 1) {
        if (n < off + 6) return false;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, buf + off, text, sizeof text);
        dst.host = text;
        off += 4;
    } else if (buf[3] == 3) {
        if (n < off + 1) return false;
        size_t len = buf[off];
        if (len == 0 || n < off + 1 + len + 2) return false;
        dst.host.assign(reinterpret_cast<const char*>(buf + off + 1), len);
        off += 1 + len;
    } else if (buf[3] == 4) {
        if (n < off + 18) return false;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, buf + off, text, sizeof text);
        dst.host = text;
        off += 16;
    } else {
        return false;
    }
    dst.port = static_cast<uint16_t>(buf[off] << 8 | buf[off + 1]);
    payload_offset = off + 2;
    return true;
}

}  // namespace socks5

// ---- threads ----

SmallThread::SmallThread(std::function<void()> body)
    : handle_(start_small(std::move(body), false)), started_(true) {}

SmallThread::~SmallThread() {
    join();
}

SmallThread::SmallThread(SmallThread&& other) noexcept
    : handle_(other.handle_), started_(other.started_) {
    other.started_ = false;
}

SmallThread& SmallThread::operator=(SmallThread&& other) noexcept {
    if (this != &other) {
        join();
        handle_ = other.handle_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

void SmallThread::join() {
    if (!started_) return;
    pthread_join(handle_, nullptr);
    started_ = false;
}

void spawn_detached(std::function<void()> body) {
    start_small(std::move(body), true);
}

}  // namespace larkway::test
