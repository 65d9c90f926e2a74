#include "socks_node.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace larkway::test {

namespace {
constexpr double HANDSHAKE_TIMEOUT_S = 10.0;
}

SimNode::SimNode(SimNodeOptions options)
    : options_(std::move(options)), behaviour_(options_.behaviour) {
    listener_ = listen_tcp(options_.address, options_.port);
    port_ = local_port(listener_.get());
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wake_read_.reset(pipe_fds[0]);
    wake_write_.reset(pipe_fds[1]);
    acceptor_ = std::make_unique<SmallThread>([this] { accept_loop(); });
}

SimNode::~SimNode() {
    stop();
}

void SimNode::stop() {
    if (stopping_.exchange(true)) {
        if (acceptor_) acceptor_->join();
        return;
    }
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
    if (acceptor_) acceptor_->join();
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    workers.clear();  // joins every worker
    listener_.reset();
}

std::string SimNode::outbound_json(const std::string& type) const {
    return R"({"type": ")" + type + R"(", "tag": "node", "server": ")" + address() +
           R"(", "server_port": )" + std::to_string(port_) + "}";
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

void SimNode::delay() const {
    if (options_.latency.count() > 0) std::this_thread::sleep_for(options_.latency);
}

void SimNode::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN) || stopping_) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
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
}

void SimNode::serve(int fd) {
    auto request = socks5::accept_request(fd, HANDSHAKE_TIMEOUT_S);
    if (!request) return;
    ++requests_;
    NodeBehaviour b = behaviour_.load();
    if (b == NodeBehaviour::refusing) {
        socks5::send_reply(fd, options_.refuse_code);
        return;
    }
    if (request->cmd == socks5::CMD_CONNECT) {
        ++tcp_requests_;
        serve_connect(fd, request->dst);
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
    delay();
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

    std::vector<uint8_t> buf(65536);
    sockaddr_in client{};
    bool have_client = false;
    for (;;) {
        pollfd p[3] = {{fd, POLLIN, 0}, {relay.get(), POLLIN, 0}, {out.get(), POLLIN, 0}};
        int r = ::poll(p, 3, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // The association lives as long as its TCP connection; anything on it ends it.
            char c;
            if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) return;
        }
        if (p[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(relay.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            HostPort dst;
            size_t offset = 0;
            if (n > 0 && socks5::udp_unpack(buf.data(), static_cast<size_t>(n), dst, offset)) {
                if (!have_client) {
                    client = from;
                    have_client = true;
                }
                if (auto target = resolve_v4(dst.host, dst.port)) {
                    ++udp_datagrams_;
                    delay();
                    ::sendto(out.get(), buf.data() + offset, static_cast<size_t>(n) - offset, 0,
                             reinterpret_cast<sockaddr*>(&*target), sizeof *target);
                }
            }
        }
        if (p[2].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(out.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0 && have_client) {
                auto packed = socks5::udp_pack(HostPort{address_text(from), address_port(from)},
                                               buf.data(), static_cast<size_t>(n));
                ::sendto(relay.get(), packed.data(), packed.size(), 0,
                         reinterpret_cast<sockaddr*>(&client), sizeof client);
            }
        }
    }
}

}  // namespace larkway::test
