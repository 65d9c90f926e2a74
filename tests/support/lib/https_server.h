// A small HTTP/HTTPS server on loopback for the simulated internet: subscription lists,
// release downloads, geolocation, speed test, local sites. Every answer is programmable per
// path (status, headers, body, delay, redirect, a body cut short, a dropped connection), and
// every request is recorded (method, path, headers, body, peer address) for the test to look
// at. One thread per connection, HTTP/1.1 with "Connection: close" on every answer, so it
// serves many concurrent clients. Test code only.
//
//   larkway::test::TestCa ca;
//   larkway::test::HttpServer server({.tls = true, .cert = ca.issue()});
//   server.route("/list.txt", larkway::test::HttpReply::text("trojan://..."));
//   server.route("/slow", [](const larkway::test::HttpRequest& r) {
//       larkway::test::HttpReply reply = larkway::test::HttpReply::text("late");
//       reply.delay = 2.0;
//       return reply;
//   });
//   std::string url = server.url("/list.txt");  // "https://127.0.0.1:{port}/list.txt"
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_ca.h"

namespace larkway::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::string query;   // after "?", without it
    HttpHeaders headers;
    std::string body;
    std::string peer_address;  // the client's address, e.g. "127.0.0.1" or "127.0.3.7"
    int peer_port = 0;
    bool tls = false;

    // Header value by case-insensitive name; empty when absent.
    std::string header(const std::string& name) const;
    // Value of a query parameter ("bytes" in "/__down?bytes=100"), without URL decoding.
    std::string query_param(const std::string& name) const;
};

struct HttpReply {
    int status = 200;
    std::string reason;   // empty: the usual phrase for the status
    HttpHeaders headers;  // Content-Length and Connection are added unless given
    std::string body;
    double delay = 0.0;  // seconds to wait before anything is sent
    // Send only this many body bytes (the Content-Length still announces the whole body),
    // then close: a body cut short.
    std::optional<std::size_t> cut_after;
    // Close the connection without answering at all (a reset to the client).
    bool drop = false;
    // Bytes per second for sending the body (0 = as fast as possible): a slow download.
    std::size_t rate = 0;

    static HttpReply text(std::string body, std::string content_type = "text/plain; charset=utf-8");
    static HttpReply json(std::string body);
    static HttpReply status_only(int status);
    static HttpReply redirect(std::string location, int status = 302);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpServerOptions {
    bool tls = false;
    ServerCert cert;                 // needed when tls is true
    std::string host = "127.0.0.1";  // address to listen on ("::1" for IPv6)
    int port = 0;                    // 0: a free port from the system
};

class HttpServer {
  public:
    // Starts listening at once; throws std::runtime_error when it cannot.
    explicit HttpServer(HttpServerOptions options = {});
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:{port}" or "https://...", no final slash ("[::1]" for IPv6).
    std::string base_url() const;
    // base_url() + path (path starts with "/").
    std::string url(const std::string& path) const;

    // The answer for an exact path (the query is not part of the match). Later routes of the
    // same path replace earlier ones. Safe to call while serving.
    void route(const std::string& path, HttpReply reply);
    void route(const std::string& path, HttpHandler handler);
    // The answer for every path without a route (404 "not found" by default).
    void fallback(HttpHandler handler);
    // Called for every request as it is read, before it is answered.
    void on_request(std::function<void(const HttpRequest&)> hook);

    // Every request read so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // How many requests came for `path` (query ignored).
    std::size_t count(const std::string& path) const;

    // Stops listening, cuts open connections (delays end early) and waits for their threads.
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace larkway::test
