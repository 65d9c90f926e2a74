#include "https_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "connection_threads.h"
#include "http_wire.h"

namespace larkway::test {

namespace {

bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        long put = ::send(fd, data, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

int dial(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    std::string h = host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    if (getaddrinfo(h.c_str(), port.c_str(), &hints, &ai) != 0) return -1;
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(ai);
    return fd;
}

// Splits "host:port" (host may be "[v6]").
bool split_host_port(const std::string& hp, std::string& host, std::string& port) {
    auto colon = hp.rfind(':');
    if (colon == std::string::npos || colon + 1 >= hp.size()) return false;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    return !host.empty();
}

void relay(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, 30000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            long got = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (got <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(got))) return;
        }
    }
}

}  // namespace

struct HttpProxy::State {
    int port = 0;
    std::atomic<int> refuse{0};
    mutable std::mutex mutex;
    std::vector<std::string> seen;
    ConnectionThreads connections;

    void serve(int client) {
        std::string data;
        std::size_t end;
        if (!read_request_head(
                [client](char* buf, std::size_t n) { return ::recv(client, buf, n, 0); }, data,
                end))
            return;
        std::string line = data.substr(0, data.find("\r\n"));
        auto request = parse_request_line(line);
        if (!request) return;
        const std::string& method = request->method;
        const std::string& target = request->target;
        {
            std::lock_guard lock(mutex);
            seen.push_back(method + " " + target);
        }
        std::string host, port;
        if (method == "CONNECT") {
            if (int status = refuse.load()) {
                std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                    " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                send_all(client, reply.data(), reply.size());
                return;
            }
            if (!split_host_port(target, host, port)) return;
            int upstream = dial(host, port);
            if (upstream < 0) {
                const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
                send_all(client, bad, sizeof bad - 1);
                return;
            }
            connections.track(upstream);
            const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
            std::string rest = data.substr(end + 4);
            if (send_all(client, ok, sizeof ok - 1) && send_all(upstream, rest.data(), rest.size()))
                relay(client, upstream);
            connections.untrack(upstream);
            ::close(upstream);
            return;
        }
        // "GET http://host:port/path HTTP/1.1": forward in origin form.
        const std::string scheme = "http://";
        if (target.rfind(scheme, 0) != 0) return;
        auto slash = target.find('/', scheme.size());
        std::string authority = target.substr(scheme.size(), slash - scheme.size());
        std::string path = slash == std::string::npos ? "/" : target.substr(slash);
        if (!split_host_port(authority, host, port)) {
            host = authority;
            port = "80";
        }
        int upstream = dial(host, port);
        if (upstream < 0) return;
        connections.track(upstream);
        std::string forwarded =
            method + " " + path + " " + request->version + data.substr(line.size());
        if (send_all(upstream, forwarded.data(), forwarded.size())) relay(client, upstream);
        connections.untrack(upstream);
        ::close(upstream);
    }
};

HttpProxy::HttpProxy() : state_(std::make_shared<State>()) {
    signal(SIGPIPE, SIG_IGN);
    State& s = *state_;
    int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
        ::listen(listen_fd, 128)) {
        if (listen_fd >= 0) ::close(listen_fd);
        throw std::runtime_error("test proxy: cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    // stop() waits for every connection's thread, so they never outlive the state.
    s.connections.start(listen_fd, [&s](int fd, const std::string&, int) { s.serve(fd); });
}

HttpProxy::~HttpProxy() {
    stop();
}

void HttpProxy::stop() {
    state_->connections.stop();
}

int HttpProxy::port() const {
    return state_->port;
}

std::string HttpProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void HttpProxy::refuse_connect(int status) {
    state_->refuse = status;
}

std::vector<std::string> HttpProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

}  // namespace larkway::test
