#include "connection_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace larkway::test {

struct ConnectionThreads::State {
    int listen_fd = -1;
    Serve serve;
    std::thread acceptor;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable idle;
    std::set<int> open_fds;
    int active = 0;
    bool stopped = false;
};

namespace {

void peer_of(const sockaddr_storage& peer, std::string& host, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    host = text;
}

}  // namespace

ConnectionThreads::ConnectionThreads() : state_(std::make_shared<State>()) {}

ConnectionThreads::~ConnectionThreads() {
    stop();
}

void ConnectionThreads::start(int listen_fd, Serve serve) {
    state_->listen_fd = listen_fd;
    state_->serve = std::move(serve);
    std::shared_ptr<State> shared = state_;
    state_->acceptor = std::thread([shared] {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            int fd = ::accept4(shared->listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen,
                               SOCK_CLOEXEC);
            if (fd < 0) {
                if (shared->stopping) return;
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) {
                    if (errno == EMFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                return;
            }
            std::string host;
            int port = 0;
            peer_of(peer, host, port);
            {
                std::lock_guard lock(shared->mutex);
                if (shared->stopped) {
                    ::close(fd);
                    return;
                }
                shared->open_fds.insert(fd);
                ++shared->active;
            }
            std::thread([shared, fd, host, port] {
                shared->serve(fd, host, port);
                {
                    std::lock_guard lock(shared->mutex);
                    shared->open_fds.erase(fd);
                }
                ::close(fd);
                std::lock_guard lock(shared->mutex);
                if (--shared->active == 0) shared->idle.notify_all();
            }).detach();
        }
    });
}

void ConnectionThreads::track(int fd) {
    std::lock_guard lock(state_->mutex);
    state_->open_fds.insert(fd);
}

void ConnectionThreads::untrack(int fd) {
    std::lock_guard lock(state_->mutex);
    state_->open_fds.erase(fd);
}

void ConnectionThreads::stop() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped) return;
        s.stopped = true;
    }
    s.stopping = true;
    if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
    if (s.acceptor.joinable()) s.acceptor.join();
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    std::unique_lock lock(s.mutex);
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    s.idle.wait(lock, [&] { return s.active == 0; });
}

}  // namespace larkway::test
