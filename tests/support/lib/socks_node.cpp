#include "socks_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "udp_association.h"

namespace larkway::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double HANDSHAKE_TIMEOUT_S = 10.0;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// One thread accepts for every node listener of the process (epoll), so a thousand idle
// nodes cost a thousand sockets and no threads. Callbacks run on that thread under the hub's
// lock: once `remove` returns, the listener's callback never runs again.
class AcceptHub {
  public:
    static AcceptHub& instance() {
        // Never destroyed: its thread may sit in epoll_wait when the process ends.
        static AcceptHub* hub = new AcceptHub();
        return *hub;
    }

    void add(int fd, std::function<void(int)> on_accept) {
        std::lock_guard lock(mutex_);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        callbacks_[fd] = std::move(on_accept);
    }

    void remove(int fd) {
        std::lock_guard lock(mutex_);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        callbacks_.erase(fd);
    }

  private:
    AcceptHub() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (!epoll_) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        thread_ = new SmallThread([this] { loop(); });
    }

    void loop() {
        epoll_event events[64];
        for (;;) {
            int n = ::epoll_wait(epoll_.get(), events, 64, -1);
            if (n < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            bool starved = false;
            for (int i = 0; i < n; ++i) {
                std::lock_guard lock(mutex_);
                auto it = callbacks_.find(events[i].data.fd);
                if (it == callbacks_.end()) continue;
                int fd = ::accept4(it->first, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    starved |= errno == EMFILE || errno == ENFILE;
                    continue;
                }
                it->second(fd);
            }
            // Out of descriptors: give open connections a moment to end.
            if (starved) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Fd epoll_;
    std::mutex mutex_;
    std::map<int, std::function<void(int)>> callbacks_;
    SmallThread* thread_ = nullptr;
};

// A TCP socket bound to addr:port that does not listen: connections to it are refused, and
// nobody else can take the port while the node lives.
Fd bind_closed(const std::string& addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + addr);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "bind " + addr + ":" + std::to_string(port));
    return fd;
}

// Closes with a reset rather than an orderly end, as a dead peer's network would.
void reset_connection(int fd) {
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

bool contains(const std::vector<uint16_t>& ports, uint16_t port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

const char* behaviour_name(NodeBehaviour b) {
    switch (b) {
        case NodeBehaviour::alive:
            return "alive";
        case NodeBehaviour::refusing:
            return "refusing";
        case NodeBehaviour::no_udp:
            return "no_udp";
        case NodeBehaviour::dead:
            return "dead";
        case NodeBehaviour::health_403:
            return "health_403";
        case NodeBehaviour::slow:
            return "slow";
        case NodeBehaviour::dying:
            return "dying";
        case NodeBehaviour::cut_8080:
            return "cut_8080";
        case NodeBehaviour::blocks_sites:
            return "blocks_sites";
    }
    return "?";
}

SimNode::SimNode(SimNodeOptions options)
    : options_(std::move(options)), behaviour_(options_.behaviour) {
    if (options_.behaviour == NodeBehaviour::dead) {
        listener_ = bind_closed(options_.address, options_.port);
        port_ = local_port(listener_.get());
        return;
    }
    listener_ = listen_tcp(options_.address, options_.port);
    port_ = local_port(listener_.get());
    int flags = ::fcntl(listener_.get(), F_GETFL);
    ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
    AcceptHub::instance().add(listener_.get(), [this](int fd) { on_accept(fd); });
    registered_ = true;
}

SimNode::~SimNode() {
    stop();
}

void SimNode::stop() {
    stopping_.store(true);
    if (registered_) {
        AcceptHub::instance().remove(listener_.get());
        registered_ = false;
    }
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    stop_cv_.notify_all();
    workers.clear();  // joins every worker
    listener_.reset();
}

std::string SimNode::outbound_json(const std::string& type) const {
    return R"({"type": ")" + type + R"(", "tag": "node", "server": ")" + address() +
           R"(", "server_port": )" + std::to_string(port_) + "}";
}

size_t SimNode::open_connections() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& w : workers_) n += w.done->load() ? 0 : 1;
    return n;
}

void SimNode::track(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.insert(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void SimNode::untrack(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
}

bool SimNode::pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return !stopping_;
    std::unique_lock lock(mutex_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

bool SimNode::has_died() const {
    long long first = first_request_ns_.load();
    if (first < 0) return false;
    return static_cast<double>(now_ns() - first) / 1e9 >= options_.die_after_s;
}

// Runs on the hub's thread: hand the connection to a thread of its own at once.
void SimNode::on_accept(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        ::close(fd);
        return;
    }
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load())
            it = workers_.erase(it);  // joins a finished thread
        else
            ++it;
    }
    open_fds_.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        workers_.push_back(Worker{done, SmallThread([this, fd, done] {
                                      serve(fd);
                                      untrack(fd);
                                      ::close(fd);
                                      done->store(true);
                                  })});
    } catch (const std::exception&) {
        open_fds_.erase(fd);
        ::close(fd);
    }
}

void SimNode::serve(int fd) {
    NodeBehaviour b = behaviour_.load();
    if (b == NodeBehaviour::dead || (b == NodeBehaviour::dying && has_died())) {
        ++resets_;
        reset_connection(fd);
        return;
    }
    auto request = socks5::accept_request(fd, HANDSHAKE_TIMEOUT_S);
    if (!request) return;
    ++requests_;
    long long unset = -1;
    first_request_ns_.compare_exchange_strong(unset, now_ns());
    b = behaviour_.load();
    if (b == NodeBehaviour::refusing) {
        socks5::send_reply(fd, options_.refuse_code);
        return;
    }
    if (b == NodeBehaviour::slow && !pause(options_.slow_delay)) return;
    if (request->cmd == socks5::CMD_CONNECT) {
        ++tcp_requests_;
        uint16_t port = request->dst.port;
        if ((b == NodeBehaviour::cut_8080 && port == options_.port_8080) ||
            (b == NodeBehaviour::blocks_sites && contains(options_.site_ports, port))) {
            delay();
            socks5::send_reply(fd, socks5::REP_NOT_ALLOWED);
        } else if (b == NodeBehaviour::health_403 && contains(options_.health_ports, port)) {
            serve_403(fd);
        } else {
            serve_connect(fd, request->dst);
        }
    } else if (request->cmd == socks5::CMD_UDP_ASSOCIATE) {
        ++udp_associations_;
        if (b == NodeBehaviour::no_udp) {
            socks5::send_reply(fd, socks5::REP_CMD_UNSUPPORTED);
            return;
        }
        serve_udp(fd);
    } else {
        socks5::send_reply(fd, socks5::REP_CMD_UNSUPPORTED);
    }
}

void SimNode::serve_connect(int fd, const HostPort& dst) {
    std::string error;
    Fd upstream =
        connect_tcp(dst.host, dst.port, options_.connect_timeout_s, options_.address, &error);
    if (!pause(options_.latency)) return;
    if (!upstream) {
        uint8_t code = error == "resolve"   ? socks5::REP_HOST_UNREACHABLE
                       : error == "timeout" ? socks5::REP_TTL_EXPIRED
                                            : socks5::REP_REFUSED;
        socks5::send_reply(fd, code);
        return;
    }
    track(upstream.get());
    sockaddr_in bound = local_address(upstream.get());
    if (socks5::send_reply(fd, socks5::REP_OK, &bound)) pump(fd, upstream.get());
    untrack(upstream.get());
}

// Takes the tunnel as if it were opened, then answers the request inside it itself: what a
// filtering middlebox in front of the node does.
void SimNode::serve_403(int fd) {
    if (!pause(options_.latency)) return;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    inet_pton(AF_INET, options_.address.c_str(), &bound.sin_addr);
    if (!socks5::send_reply(fd, socks5::REP_OK, &bound)) return;
    std::string head, rest;
    if (!read_http_head(fd, head, rest, HANDSHAKE_TIMEOUT_S)) return;
    write_all(fd,
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\nforbidden");
    ::shutdown(fd, SHUT_WR);
}

void SimNode::serve_udp(int fd) {
    Fd relay, out;
    try {
        relay = bind_udp(options_.address);
        out = bind_udp(options_.address);
    } catch (const std::exception&) {
        socks5::send_reply(fd, socks5::REP_FAILURE);
        return;
    }
    sockaddr_in bound = local_address(relay.get());
    if (!socks5::send_reply(fd, socks5::REP_OK, &bound)) return;

    UdpAssociation assoc(std::move(relay));
    for (;;) {
        pollfd p[3] = {{fd, POLLIN, 0}, {assoc.relay_fd(), POLLIN, 0}, {out.get(), POLLIN, 0}};
        int r = ::poll(p, 3, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || stopping_) return;
        if (control_ended(fd, p[0].revents)) return;
        if (p[1].revents & POLLIN) {
            auto d = assoc.receive();
            auto target = d ? resolve_v4(d->dst.host, d->dst.port) : std::nullopt;
            if (target) {
                ++udp_datagrams_;
                if (!pause(options_.latency)) return;
                ::sendto(out.get(), d->payload, d->payload_size, 0,
                         reinterpret_cast<sockaddr*>(&*target), sizeof *target);
            }
        }
        if (p[2].revents & POLLIN) assoc.answer_from(out.get());
    }
}

}  // namespace larkway::test
