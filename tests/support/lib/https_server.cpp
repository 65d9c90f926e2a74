#include "https_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include "connection_threads.h"
#include "core/concurrency.h"
#include "http_wire.h"

namespace larkway::test {

namespace {

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string header_of(const HttpHeaders& headers, const std::string& name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool has_header(const HttpHeaders& headers, const std::string& name) {
    for (const auto& kv : headers)
        if (iequals(kv.first, name)) return true;
    return false;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

const char* reason_for(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// One accepted connection, plain or TLS, with blocking reads and writes.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;

    // The descriptor is the connection threads' to close, after it has left their view.
    ~Conn() {
        if (ssl) SSL_free(ssl);
    }
    long read(char* buf, std::size_t n) {
        if (ssl) {
            int got = SSL_read(ssl, buf, static_cast<int>(n));
            return got > 0 ? got : -1;
        }
        return ::recv(fd, buf, n, 0);
    }
    bool write_all(const char* data, std::size_t n) {
        while (n > 0) {
            long put;
            if (ssl) {
                int w = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
                put = w > 0 ? w : -1;
            } else {
                put = ::send(fd, data, n, MSG_NOSIGNAL);
            }
            if (put <= 0) return false;
            data += put;
            n -= static_cast<std::size_t>(put);
        }
        return true;
    }
};

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
    return header_of(headers, name);
}

std::string HttpRequest::query_param(const std::string& name) const {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(pos, amp - pos);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        pos = amp + 1;
    }
    return {};
}

HttpReply HttpReply::text(std::string body, std::string content_type) {
    HttpReply r;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

HttpReply HttpReply::json(std::string body) {
    return text(std::move(body), "application/json");
}

HttpReply HttpReply::status_only(int status) {
    HttpReply r;
    r.status = status;
    return r;
}

HttpReply HttpReply::redirect(std::string location, int status) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

struct HttpServer::State {
    HttpServerOptions options;
    SSL_CTX* ctx = nullptr;
    int port = 0;
    Event stopping;

    mutable std::mutex mutex;
    std::map<std::string, HttpHandler> routes;
    HttpHandler fallback;
    std::function<void(const HttpRequest&)> hook;
    std::vector<HttpRequest> requests;
    ConnectionThreads connections;

    ~State() {
        if (ctx) SSL_CTX_free(ctx);
    }

    void serve(Conn& conn, const std::string& peer, int peer_port);
    bool read_request(Conn& conn, HttpRequest& request);
    void answer(Conn& conn, const HttpReply& reply);
    bool pause(double seconds) {
        return !stopping.wait_for(std::chrono::duration<double>(seconds));
    }
};

bool HttpServer::State::read_request(Conn& conn, HttpRequest& request) {
    std::string data;
    std::size_t head_end;
    if (!read_request_head([&conn](char* buf, std::size_t n) { return conn.read(buf, n); }, data,
                           head_end))
        return false;
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    auto line = parse_request_line(head.substr(0, line_end));
    if (!line) return false;
    request.method = line->method;
    request.target = line->target;
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string h = head.substr(pos, end - pos);
        auto colon = h.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
        pos = end + 2;
    }
    std::size_t length = 0;
    std::string cl = request.header("Content-Length");
    if (!cl.empty()) {
        try {
            length = std::stoul(cl);
        } catch (...) {
            return false;
        }
    }
    char buf[4096];
    while (rest.size() < length) {
        long got = conn.read(buf, sizeof buf);
        if (got <= 0) return false;
        rest.append(buf, static_cast<std::size_t>(got));
    }
    request.body = rest.substr(0, length);
    return true;
}

void HttpServer::State::answer(Conn& conn, const HttpReply& reply) {
    if (reply.delay > 0 && !pause(reply.delay)) return;
    if (reply.drop) {
        linger lg{1, 0};  // close with a reset, not an orderly end
        setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        if (conn.ssl) {
            SSL_free(conn.ssl);
            conn.ssl = nullptr;
        }
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (!has_header(reply.headers, "Content-Length"))
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!has_header(reply.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!conn.write_all(head.data(), head.size())) return;
    std::size_t total = reply.body.size();
    if (reply.cut_after) total = std::min(total, *reply.cut_after);
    if (reply.rate == 0) {
        conn.write_all(reply.body.data(), total);
    } else {
        std::size_t step = std::max<std::size_t>(reply.rate / 10, 1);
        for (std::size_t sent = 0; sent < total; sent += step) {
            if (!conn.write_all(reply.body.data() + sent, std::min(step, total - sent))) return;
            if (sent + step < total && !pause(0.1)) return;
        }
    }
    if (conn.ssl && !reply.cut_after) SSL_shutdown(conn.ssl);
}

void HttpServer::State::serve(Conn& c, const std::string& peer, int peer_port) {
    Conn* conn = &c;
    timeval tv{30, 0};
    setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (options.tls) {
        conn->ssl = SSL_new(ctx);
        SSL_set_fd(conn->ssl, conn->fd);
        if (SSL_accept(conn->ssl) != 1) {
            ERR_clear_error();
            return;  // the client gave up on our certificate: nothing to answer
        }
    }
    HttpRequest request;
    request.peer_address = peer;
    request.peer_port = peer_port;
    request.tls = options.tls;
    if (!read_request(*conn, request)) return;
    HttpHandler handler;
    std::function<void(const HttpRequest&)> seen;
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        auto it = routes.find(request.path);
        handler = it != routes.end() ? it->second : fallback;
        seen = hook;
    }
    if (seen) seen(request);
    HttpReply reply;
    if (handler) {
        try {
            reply = handler(request);
        } catch (const std::exception& e) {
            reply = HttpReply::text(std::string("handler failed: ") + e.what());
            reply.status = 500;
        }
    } else {
        reply = HttpReply::text("not found");
        reply.status = 404;
    }
    answer(*conn, reply);
    ERR_clear_error();
}

HttpServer::HttpServer(HttpServerOptions options) : state_(std::make_shared<State>()) {
    // A client that hangs up mid-body must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    State& s = *state_;
    s.options = std::move(options);
    if (s.options.tls) {
        s.ctx = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(s.options.cert.cert_pem.data(),
                                  static_cast<int>(s.options.cert.cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(s.options.cert.key_pem.data(),
                                  static_cast<int>(s.options.cert.key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        bool good = cert && key && SSL_CTX_use_certificate(s.ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(s.ctx, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!good) throw std::runtime_error("test server: unusable certificate or key");
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (getaddrinfo(s.options.host.c_str(), std::to_string(s.options.port).c_str(), &hints, &ai) !=
        0)
        throw std::runtime_error("test server: bad listen address " + s.options.host);
    int listen_fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool bound = listen_fd >= 0 && ::bind(listen_fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
                 ::listen(listen_fd, 512) == 0;
    freeaddrinfo(ai);
    if (!bound) {
        if (listen_fd >= 0) ::close(listen_fd);
        throw std::runtime_error("test server: cannot listen on " + s.options.host);
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // stop() waits for every connection's thread, so they never outlive the state.
    s.connections.start(listen_fd, [&s](int fd, const std::string& peer, int peer_port) {
        Conn conn;
        conn.fd = fd;
        s.serve(conn, peer, peer_port);
    });
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::stop() {
    // Wakes answers that are still waiting out their delay.
    state_->stopping.set();
    state_->connections.stop();
}

int HttpServer::port() const {
    return state_->port;
}

std::string HttpServer::base_url() const {
    const auto& host = state_->options.host;
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(state_->options.tls ? "https://" : "http://") + h + ":" +
           std::to_string(state_->port);
}

std::string HttpServer::url(const std::string& path) const {
    return base_url() + path;
}

void HttpServer::route(const std::string& path, HttpReply reply) {
    route(path, HttpHandler([reply = std::move(reply)](const HttpRequest&) { return reply; }));
}

void HttpServer::route(const std::string& path, HttpHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[path] = std::move(handler);
}

void HttpServer::fallback(HttpHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(handler);
}

void HttpServer::on_request(std::function<void(const HttpRequest&)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpServer::count(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->requests.begin(), state_->requests.end(),
                      [&](const HttpRequest& r) { return r.path == path; }));
}

}  // namespace larkway::test
