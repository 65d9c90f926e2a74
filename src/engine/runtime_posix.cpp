#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "engine/runtime.h"

namespace larkway::engine {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
  public:
    Socket() {
#ifdef SOCK_CLOEXEC
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ >= 0) ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
#endif
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(other.fd_) {
        other.fd_ = -1;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;
    int fd() const {
        return fd_;
    }

  private:
    int fd_ = -1;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// One connection attempt, at most `timeout_ms`.
bool try_connect(int port, int timeout_ms) {
    try {
        Socket s;
        ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
        sockaddr_in addr = loopback(port);
        if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        if (errno != EINPROGRESS) return false;
        pollfd p{s.fd(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
        return error == 0;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::vector<int> free_ports(int count) {
    // Every socket stays bound until all are: releasing each at once would let the system
    // hand out the same port twice.
    std::vector<Socket> sockets;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        sockets.emplace_back();
        sockaddr_in addr = loopback(0);
        if (::bind(sockets.back().fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
        }
        socklen_t len = sizeof addr;
        if (::getsockname(sockets.back().fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::system_error(errno, std::generic_category(), "getsockname");
        }
        ports.push_back(ntohs(addr.sin_port));
    }
    return ports;
}

bool _wait_port(int port, double timeout_s) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_s));
    const int attempt_ms = static_cast<int>(PORT_ATTEMPT_S * 1000);
    const auto pause = std::chrono::duration<double>(PORT_PAUSE_S);
    while (Clock::now() < deadline) {
        if (try_connect(port, attempt_ms)) return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

fs::path _write_temp_config(const std::string& text) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string name = (dir / "larkway-XXXXXX.json").string();
    // mkstemps makes the file owner-only: node credentials never sit world-readable.
    int fd = ::mkstemps(name.data(), 5);
    if (fd < 0)
        throw IoError("не создать временный файл в " + dir.string() + ": " + std::strerror(errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(name.c_str());
            throw IoError("не записать " + name + ": " + std::strerror(err));
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.c_str());
        throw IoError("не записать " + name + ": " + std::strerror(err));
    }
    return name;
}

}  // namespace larkway::engine
