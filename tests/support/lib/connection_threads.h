// Serves a listening socket with one detached thread per accepted connection, and keeps the
// open connections in view so that stop() can cut them and wait until every thread is done.
// Shared by the loopback HTTP server and proxy. Test code only.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace larkway::test {

class ConnectionThreads {
  public:
    // Runs on a connection's own thread. `fd` is closed after it returns, so it must not be
    // closed here; `peer` is the client's address as text ("127.0.0.1", "::1").
    using Serve = std::function<void(int fd, const std::string& peer, int peer_port)>;

    ConnectionThreads();
    ~ConnectionThreads();  // stop()
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Takes the listening socket and starts accepting on it at once.
    void start(int listen_fd, Serve serve);

    // A further descriptor that stop() must shut down, such as a connection onward to an
    // upstream. Untrack it before closing it, so stop() never touches a reused number.
    void track(int fd);
    void untrack(int fd);

    // Stops accepting, closes the listener, shuts down every open connection and waits until
    // every connection's thread has returned. Later calls do nothing.
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace larkway::test
