// The local API for the browser extension: a small HTTP server on 127.0.0.1 through which the
// extension reads the state, connects (for the whole computer or the browser alone),
// disconnects and picks a country. Any page in the browser can reach that address too, so
// every route stands behind three guards: the Host must be this server's own name (DNS
// rebinding), an Origin of a web page is refused, and the connection code the user pasted
// into the extension must match. The code only travels to a server that has shown it knows the
// code: any reply to a request that carries a nonce is signed with an HMAC under the code
// (bound to this server's port, the request and the reply's bytes), and "/api/hello" answers
// that proof without asking for the code, so the extension can check a server before it sends
// the code and can trust the port in an answer only when it is signed. HTTP itself is
// libmicrohttpd's; this module only decides, and keeps slow clients from holding it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "core/json_text.h"

struct MHD_Daemon;

namespace larkway::app {

class VpnApp;

namespace local_api {

inline constexpr int API_PORT = 12081;
inline constexpr const char* EXTENSION_ORIGIN = "chrome-extension://";
inline constexpr std::size_t MAX_BODY_BYTES = 4096;
inline constexpr std::size_t TOKEN_BYTES = 24;
// The nonce a client sends and the proof every reply to it carries.
inline constexpr const char* NONCE_HEADER = "X-Larkway-Nonce";
inline constexpr const char* PROOF_HEADER = "X-Larkway-Proof";
inline constexpr std::size_t MIN_NONCE_CHARS = 16, MAX_NONCE_CHARS = 128;
// The route that proves the code to a client that does not send it.
inline constexpr const char* HELLO_PATH = "/api/hello";
inline constexpr const char* HELLO_BODY = R"({"app":"larkway"})";

// Connections: at most CONNECTION_LIMIT at once; those whose request head has not arrived
// yet are held to HEAD_PENDING_LIMIT (the oldest is dropped for a newcomer), so the rest is
// left for requests that have arrived, and each must send its whole head within
// HEAD_DEADLINE_MS of being accepted, however slowly it trickles.
inline constexpr unsigned CONNECTION_LIMIT = 128;
inline constexpr unsigned HEAD_PENDING_LIMIT = 96;
inline constexpr unsigned HEAD_DEADLINE_MS = 5000;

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
    std::optional<std::string> host, origin, authorization, content_length, transfer_encoding,
        nonce;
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
std::string session_state(const connection::Status& status);
// The public state of one published state: its snapshot's keys and the session it was built
// from; `default_port` is announced when there is no session (or its port is no port).
Json public_state(const AppState& state, int default_port);

// The proof of a reply: HMAC-SHA256 under the code, in lowercase hex, of
// "larkway-api-proof\n{port}\n{nonce}\n{method} {target}\n{status}\n{body}".
std::string proof(const std::string& code, int port, const std::string& nonce,
                  const std::string& method, const std::string& target, int status,
                  const std::string& body);
// A nonce the server signs: MIN_NONCE_CHARS to MAX_NONCE_CHARS of the URL-safe alphabet.
bool usable_nonce(const std::string& nonce);

// Equal texts, in time that does not depend on where they differ.
bool same_code(const std::string& a, const std::string& b);
// 24 random bytes in RFC 4648's URL-safe alphabet without padding.
std::string new_code();

}  // namespace detail
}  // namespace local_api
}  // namespace larkway::app
