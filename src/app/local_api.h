// The local API for the browser extension: a small HTTP server on 127.0.0.1 through which the
// extension reads the state, connects (for the whole computer or the browser alone),
// disconnects and picks a country. Any page in the browser can reach that address too, so
// every route stands behind three guards: the Host must be this server's own name (DNS
// rebinding), an Origin of a web page is refused, and the connection code the user pasted
// into the extension must match. HTTP itself is libmicrohttpd's; this module only decides.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

struct MHD_Daemon;

namespace larkway::app {

class VpnApp;

namespace local_api {

inline constexpr int API_PORT = 12081;
inline constexpr const char* EXTENSION_ORIGIN = "chrome-extension://";
inline constexpr std::size_t MAX_BODY_BYTES = 4096;
inline constexpr std::size_t TOKEN_BYTES = 24;

// The connection code from the extension_token file; a new one when the file is missing,
// unreadable or empty. Two callers that find it missing at once get the same new code.
std::string load_or_create_token();
// A new code (32 URL-safe characters from 24 random bytes) replacing the old one; the file is
// the owner's alone from its creation and is replaced whole, so no reader sees half a code.
std::string reset_token();

// The body of every successful reply: part of the controller's snapshot, whether the session
// is browser-only, what became of it ("session") and where its local proxy is. The session
// record is read once, so these always describe the same session.
Json public_state(VpnApp& app);

class LocalApi {
  public:
    explicit LocalApi(VpnApp& app, int port = API_PORT);
    ~LocalApi();
    LocalApi(const LocalApi&) = delete;
    LocalApi& operator=(const LocalApi&) = delete;

    // False when the port is taken (logged); the application then runs without the API.
    bool start();
    void stop();
    bool serving() const { return daemon_ != nullptr; }
    int port() const { return port_; }

  private:
    VpnApp& app_;
    int port_;
    MHD_Daemon* daemon_ = nullptr;
    void* server_ = nullptr;  // what the daemon's callbacks are given; lives as long as it
};

namespace detail {

// One request as the guards and routes see it; the HTTP layer fills it in.
struct Request {
    std::string method;
    std::string target;  // as sent: path and any query string
    std::optional<std::string> host, origin, authorization, content_length;
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;  // empty: no body
    std::vector<std::pair<std::string, std::string>> headers;
};

// The refusal of the Host/Origin guard and of the code, in that order; nothing when both pass.
std::optional<Reply> guard(const Request& request, int port);
// The Content-Length rule, decided before any body byte is read: nothing when the body may be
// read, otherwise the refusal.
std::optional<Reply> length_refusal(const Request& request);
// The whole request once its body is in (preflight, guards, body, routes).
Reply handle(VpnApp& app, const Request& request, int port);

// "none" without a session record; else "blocked" or "running" while its engine serves,
// "recovering" while it does not (the engine died and is being replaced, or a reconnect is
// between its stop and its start).
std::string session_state(const Json& status);
// The public state from one snapshot and the session record it was built from; `default_port`
// is announced only when there is no session.
Json public_state(const Json& snapshot, const Json& status, int default_port);

// Equal texts, in time that does not depend on where they differ.
bool same_code(const std::string& a, const std::string& b);
// 24 random bytes in RFC 4648's URL-safe alphabet without padding.
std::string new_code();

}  // namespace detail
}  // namespace local_api
}  // namespace larkway::app
