// The one HTTP client of the application, over libcurl: every outside request goes through
// here, and every HTTPS request trusts the CA bundle shipped with the program (one shared
// certificate store, parsed once), never a per-request load and never a fallback to
// unverified.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/socket.h"

namespace larkway::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a request got no HTTP response, each kind with the short text that logs, a result's
// error and the lists' errors begin with ("timeout: ..."). The one table of them: the enum
// and its texts both come from it.
#define LARKWAY_NET_FAILURES(X)                                               \
    X(timeout, "timeout")                                                     \
    X(refused, "refused")                                                     \
    X(reset, "reset")                                                         \
    X(tls, "tls")                                                             \
    X(dns, "dns")                                                             \
    X(proxy, "proxy")                                                         \
    X(http, "http")                                                           \
    X(size, "size")       /* the body passed Request::max_body */             \
    X(aborted, "aborted") /* the sink or a stop request ended the transfer */ \
    X(partial, "partial") /* the body ended before its announced length */    \
    X(url, "url")         /* a URL curl cannot use (form, scheme) */          \
    X(other, "network")   /* any other transfer failure */

enum class Failure {
    none,  // an HTTP response arrived (any status)
#define LARKWAY_NET_FAILURE_ENUM(name, text) name,
    LARKWAY_NET_FAILURES(LARKWAY_NET_FAILURE_ENUM)
#undef LARKWAY_NET_FAILURE_ENUM
};

// The kind's short text; empty for none.
constexpr const char* failure_name(Failure failure) {
    switch (failure) {
#define LARKWAY_NET_FAILURE_NAME(name, text) \
    case Failure::name:                      \
        return text;
        LARKWAY_NET_FAILURES(LARKWAY_NET_FAILURE_NAME)
#undef LARKWAY_NET_FAILURE_NAME
        case Failure::none:
            break;
    }
    return "";
}

struct Request {
    std::string url;
    std::string method = "GET";
    Headers headers;
    std::string body;
    double timeout = 30.0;  // total seconds for the whole exchange
    bool follow_redirects = true;
    bool verify_tls = true;
    std::string proxy;                 // "http://127.0.0.1:{port}"; empty for a direct request
    bool reuse = true;                 // false: a fresh connection that is closed afterwards
    std::size_t max_body = 64u << 20;  // a longer body fails with Failure::size
    // When set, body bytes go here as they arrive instead of into Response::body (max_body
    // does not apply then); returning false stops the transfer (the response then fails with
    // Failure::aborted).
    std::function<bool(const char* data, std::size_t size)> sink;
    // A stop request ends the transfer within about a second (Failure::aborted): quitting never
    // waits for a request's time-out.
    std::stop_token stop;
};

struct Response {
    long status = 0;  // HTTP status of the last response; 0 when none arrived
    Headers headers;  // of the last response, names as sent
    std::string body;
    Failure failure = Failure::none;
    std::string failure_message;
    double elapsed = 0.0;  // seconds
    std::string effective_url;

    bool ok() const { return failure == Failure::none; }
    // "{kind}: {message}"
    std::string failure_text() const {
        return std::string(failure_name(failure)) + ": " + failure_message;
    }
    // Header value by case-insensitive name; empty when absent.
    std::string header(const std::string& name) const;
};

// One blocking request on a fresh handle.
Response perform(const Request& request);

// A client shared by many threads, with at most `max_connections` requests in flight at
// once (0 = no limit); requests beyond that wait for a place.
class Client {
  public:
    explicit Client(int max_connections = 0);
    ~Client();
    int max_connections() const;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Response perform(const Request& request);

  private:
    friend class RequestSet;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Requests in flight together on the calling thread through one curl multi handle: the
// checks of one node ask the local sites and the port at once, and wait for the UDP check's
// socket in the same loop, without a thread each. Each request takes one of the client's
// places for as long as it runs.
class RequestSet {
  public:
    RequestSet(Client& client, std::vector<Request> requests);
    ~RequestSet();  // transfers still running are broken off
    RequestSet(const RequestSet&) = delete;
    RequestSet& operator=(const RequestSet&) = delete;

    // Drives the transfers until `socket` is ready for `want` (sock::READABLE, WRITABLE) or
    // `deadline` passes; whether it became ready (a failed socket counts as ready).
    bool wait(sock::Handle socket, short want, sock::Clock::time_point deadline);
    // Drives the transfers to their end; the responses in request order.
    std::vector<Response> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The path of the CA bundle every verified request trusts: the endpoints record's value
// (tests point it at their own test CA), else resources/cacert.pem beside the program (or in
// share/larkway/ beside an installed program's bin/).
std::filesystem::path ca_bundle_path();

// Drops the parsed store so the next request parses the bundle again (tests that switch
// bundles). Never used by the application.
void reset_trust_for_tests();

}  // namespace larkway::net
