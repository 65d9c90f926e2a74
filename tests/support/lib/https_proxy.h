// A tiny HTTP proxy on loopback for tests of proxied requests: CONNECT tunnels and plain
// requests in absolute form, each forwarded to the named host. Records what it was asked;
// can be told to refuse tunnels. One thread per connection. Test code only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace larkway::test {

class HttpProxy {
  public:
    HttpProxy();  // listens on 127.0.0.1, a free port
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:{port}"

    // Answer every CONNECT with this status instead of opening the tunnel (0: tunnel).
    void refuse_connect(int status);

    // "CONNECT 127.0.0.1:443" or "GET http://127.0.0.1:80/x": the request lines seen.
    std::vector<std::string> requests() const;

    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace larkway::test
