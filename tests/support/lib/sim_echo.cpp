#include "sim_echo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace larkway::test {

namespace {

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

void wake(const Fd& write_end) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(write_end.get(), &byte, 1);
}

// Waits for `fd` or the wake pipe; false when woken (or on error).
bool wait_or_wake(int fd, int wake_fd) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return false;
        if (p[0].revents & POLLIN) return true;
    }
}

}  // namespace

SimWhoami::SimWhoami(const std::string& address) : address_(address) {
    listener_ = listen_tcp(address, 0);
    port_ = local_port(listener_.get());
    make_pipe(wake_read_, wake_write_);
    thread_ = std::make_unique<SmallThread>([this] { loop(); });
}

SimWhoami::~SimWhoami() {
    wake(wake_write_);
    thread_.reset();
}

std::string SimWhoami::url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> SimWhoami::sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

void SimWhoami::loop() {
    while (wait_or_wake(listener_.get(), wake_read_.get())) {
        Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        std::string source = address_text(peer_address(conn.get()));
        {
            std::lock_guard lock(mutex_);
            sources_.push_back(source);
        }
        ++connections_;
        std::string head, rest;
        read_http_head(conn.get(), head, rest, 2.0);
        write_all(conn.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(source.size()) + "\r\nConnection: close\r\n\r\n" +
                                  source);
        ::shutdown(conn.get(), SHUT_WR);
    }
}

SimUdpEcho::SimUdpEcho(const std::string& address) {
    socket_ = bind_udp(address, 0);
    port_ = local_port(socket_.get());
    make_pipe(wake_read_, wake_write_);
    thread_ = std::make_unique<SmallThread>([this] { loop(); });
}

SimUdpEcho::~SimUdpEcho() {
    wake(wake_write_);
    thread_.reset();
}

std::vector<std::string> SimUdpEcho::sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

void SimUdpEcho::loop() {
    std::vector<char> buf(65536);
    while (wait_or_wake(socket_.get(), wake_read_.get())) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(socket_.get(), buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        {
            std::lock_guard lock(mutex_);
            sources_.push_back(address_text(from));
        }
        ++datagrams_;
        ::sendto(socket_.get(), buf.data(), static_cast<size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace larkway::test
