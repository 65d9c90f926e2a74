/*
 * Picks a free loopback port, probes a loopback port and writes a config text to a private
 * temporary file, all with POSIX calls. Both socket functions rest on the scope-bound Socket,
 * whose constructor throws std::system_error. bind_free_port lets that error through and hands its
 * descriptor to the caller, who ends it with sockets::close; try_connect turns it into false and
 * gives its socket up on return. The config writer holds a bare descriptor instead, so it cleans
 * up by hand when a write or the final close fails.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "engine/loopback_addr.h"
#include "engine/runtime.h"
#include "engine/runtime_sockets.h"

namespace larkway::engine {
namespace {

// A TCP socket closed when the scope ends unless released.
class Socket {
  public:
    Socket() {
#ifdef SOCK_CLOEXEC
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Without SOCK_CLOEXEC the flag takes a second call; it keeps the descriptor from passing
        // to a program started with exec.
        if (fd_ >= 0) ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
#endif
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const {
        return fd_;
    }
    int release() {
        // Leaves -1 behind, which the destructor skips: from here on the caller owns the
        // descriptor.
        return std::exchange(fd_, -1);
    }

  private:
    int fd_ = -1;
};

}  // namespace

namespace sockets {

Handle bind_free_port(int& port) {
    Socket s;
    sockaddr_in addr = loopback_v4(0);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    }
    socklen_t len = sizeof addr;
    // addr still holds the port 0 it was bound with; only the kernel knows the number it picked,
    // and gives it in network byte order.
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::system_error(errno, std::generic_category(), "getsockname");
    }
    port = ntohs(addr.sin_port);
    return s.release();
}

void close(Handle h) noexcept {
    ::close(static_cast<int>(h));
}

bool try_connect(int port, int timeout_ms) {
    try {
        Socket s;
        ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
        sockaddr_in addr = loopback_v4(static_cast<uint16_t>(port));
        if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        // EINPROGRESS means the attempt is under way; another error, such as a refused connection,
        // is already the answer.
        if (errno != EINPROGRESS) return false;
        pollfd p{s.fd(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        // poll also reports a socket whose connect failed, so being ready proves nothing: SO_ERROR
        // holds the outcome, 0 for connected.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
        return error == 0;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace sockets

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
    // write may take only part of the text: if 4096 of 10000 bytes go out, data moves on by 4096
    // and 5904 are left for the next round.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close and unlink may change errno before the message is built.
            int err = errno;
            ::close(fd);
            ::unlink(name.c_str());
            throw IoError("не записать " + name + ": " + std::strerror(err));
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // once this succeeds.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.c_str());
        throw IoError("не записать " + name + ": " + std::strerror(err));
    }
    return name;
}

}  // namespace larkway::engine
