#include "app/local_api.h"

#if defined(_WIN32)
#include "core/windows_headers.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "app/actions.h"
#include "app/app.h"
#include "connection/connector.h"
#include "core/concurrency.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/text.h"
#include "sources/parsers_text.h"

namespace larkway::app::local_api {

namespace fs = std::filesystem;
using detail::Reply;
using detail::Request;

namespace {

const logs::Logger& log() {
    return logs::get("local_api");
}

// The snapshot's keys the extension sees, in this order.
const char* const STATE_FIELDS[] = {"busy",      "connected",         "blocked",  "mode",
                                    "location",  "current",           "endpoint", "alive",
                                    "locations", "second_hop_active", "note",     "note_id"};

constexpr const char* FORBIDDEN = "forbidden";
constexpr const char* NEED_CODE = "нужен код подключения из приложения";
constexpr const char* TOO_LARGE = "слишком большой запрос";
constexpr const char* BAD_CODE = "код страны — две буквы или пусто для авто";
constexpr const char* LENGTH_REQUIRED =
    "нужна длина тела (Content-Length): тело частями (chunked) не принимается";

// --- the connection code ---

std::string read_code() {
    // A missing file and a blank one both give an empty string, which callers read as "no code
    // yet".
    std::optional<std::string> text = files::read(paths::extension_token_file());
    return text ? std::string(text::trim(*text)) : std::string();
}

// The += extends the file name instead of adding a path component, so the lock sits beside the
// code file: "dir/name" becomes "dir/name.lock".
fs::path token_lock_file() {
    fs::path lock = paths::extension_token_file();
    lock += ".lock";
    return lock;
}

// Callers hold the token lock; without it two of them could each write a code, and one would
// return a code already replaced. Mode 0600 limits the file to its owner.
std::string write_new_code() {
    std::string code = detail::new_code();
    files::write_atomic(paths::extension_token_file(), code, 0600);
    return code;
}

// --- replies ---

Reply json_reply(int status, const Json& body) {
    // Compact output. The replace handler turns invalid UTF-8 inside a string into U+FFFD; the
    // default handler would throw and cost the client its reply.
    return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}

Reply error_reply(int status, const std::string& text) {
    return json_reply(status, Json{{"error", text}});
}

bool host_allowed(const Request& request, int port) {
    if (!request.host) return false;
    const std::string p = std::to_string(port);
    return *request.host == "127.0.0.1:" + p || *request.host == "localhost:" + p;
}

bool extension_origin(const Request& request) {
    return request.origin && request.origin->starts_with(EXTENSION_ORIGIN);
}

// A missing or empty Origin is let through because clients other than browsers usually send none;
// for GET and POST, guard() still demands the code.
bool origin_allowed(const Request& request) {
    return !request.origin || request.origin->empty() || extension_origin(request);
}

// A JSON value as a yes or no, the way a script's truthiness reads it.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number()) return value.get<double>() != 0.0;
    // Emptiness alone decides here, so the strings "false" and "0" count as yes, while "", [] and
    // {} count as no. Null falls through to false.
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// Absent or empty: automatic; otherwise one or two letters.
bool usable_location(const Json& body) {
    auto it = body.find("code");
    if (it == body.end()) return true;
    // A null code is refused here, whereas a null browser_only is accepted by route.
    if (!it->is_string()) return false;
    const std::string& code = it->get_ref<const std::string&>();
    // Counts bytes: one Cyrillic letter is two bytes in UTF-8, passes this test and is then
    // rejected by the ASCII letter check.
    if (code.size() > 2) return false;
    for (char c : code)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// The announced body length: 0 when the header is absent or blank, nullopt when it is not a
// number. Callers use the result both to refuse a request and to decide whether a body is to be
// read.
std::optional<long long> content_length(const Request& request) {
    if (!request.content_length) return 0;
    std::string_view text = text::trim(*request.content_length);
    if (text.empty()) return 0;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Numbers too big for long long are clamped so that length_refusal answers "too large" and not
    // "not a number"; hugely negative ones become -1, which counts as no body.
    if (error == std::errc::result_out_of_range) return text[0] == '-' ? -1 : LLONG_MAX;
    // The whole text must be consumed: "12abc" stops after "12" and gives nullopt.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Called by handle once guard and length_refusal have passed. The target is compared whole, so
// "/api/state?x=1" is not found; only POST routes start actions.
Reply route(VpnApp& app, const Request& request) {
    if (request.method == "GET") {
        if (request.target == "/api/state") return json_reply(200, public_state(app));
        return error_reply(404, "not found");
    }
    // POST: the body was admitted by length_refusal.
    Json body = Json::object();
    // Without a body the object stays empty, so each field counts as absent and the defaults below
    // apply.
    if (content_length(request).value_or(0) > 0 && !request.body.empty()) {
        if (!sources::utf8_valid(request.body)) return error_reply(400, "тело запроса — не UTF-8");
        Json parsed = json_text::parse_or_discarded(request.body);
        if (parsed.is_discarded()) return error_reply(400, "тело запроса — не JSON");
        // Valid JSON that is not an object, such as [1], is ignored and treated like an empty
        // body.
        if (parsed.is_object()) body = std::move(parsed);
    }
    // The routes and the actions behind them (the same table the window and the tray use).
    ActionArgs args;
    std::string_view action;
    if (request.target == "/api/connect") {
        action = "connect";
        // Absent means a connection for the whole computer, whatever runs now.
        auto it = body.find("browser_only");
        args.browser_only = it != body.end() && truthy(*it);
    } else if (request.target == "/api/disconnect") {
        action = "disconnect";
    } else if (request.target == "/api/location") {
        if (!usable_location(body)) return error_reply(400, BAD_CODE);
        action = "set_location";
        auto code = body.find("code");
        // usable_location has already established that a present code is a string, so this
        // conversion cannot throw.
        args.text = code != body.end() ? code->get<std::string>() : std::string();
        // Absent or null leaves the choice open: the current session's kind stays.
        auto only = body.find("browser_only");
        if (only != body.end() && !only->is_null()) args.browser_only = truthy(*only);
    } else {
        return error_reply(404, "not found");
    }
    run_action(app, action, API, args);
    // The answer shows what the request started, or why it was refused.
    app.settle();
    // The status is 202 whether the action was started or refused; the client learns the outcome
    // from the state in the body.
    return json_reply(202, public_state(app));
}

// The request line for the debug log, with the code masked wherever a client put it.
std::string loggable(const Request& request, const std::string& version) {
    std::string line = request.method + " " + request.target + " " + version;
    // Uses read_code and not load_or_create_token, so writing a log line never creates a code.
    const std::string code = read_code();
    // An empty search text matches at every position, and the loop below would never end.
    if (code.empty()) return line;
    for (std::size_t at = line.find(code); at != std::string::npos; at = line.find(code, at))
        line.replace(at, code.size(), "***");
    return line;
}

// --- libmicrohttpd's side ---

// One request between the calls libmicrohttpd makes for it.
struct Pending {
    Request request;
    std::string version;
    // Separates the first on_request call, which has only the headers, from later calls for the
    // same request.
    bool started = false;
    bool reading_body = false;
    // Stays 0 until send() sets it, which tells on_completed whether a reply was produced at all.
    int status = 0;
};

using Clock = std::chrono::steady_clock;

// One accepted connection from libmicrohttpd's start notice to its close notice; listed among
// the waiting ones until its request head has arrived. The socket is closed by libmicrohttpd
// only after the close notice, so while an entry is listed (under the mutex) its socket is the
// connection's own.
struct Tracked {
    MHD_socket fd = MHD_INVALID_SOCKET;
    Clock::time_point accepted;
    bool listed = false;
    std::list<Tracked*>::iterator where;
};

struct Server {
    VpnApp* app = nullptr;
    int port = 0;
    std::mutex error_mutex;
    std::string last_error;

    // The connections whose head has not arrived, oldest first, and the thread that drops
    // those past the head's deadline.
    std::mutex waiting_mutex;
    std::condition_variable waiting_changed;
    std::list<Tracked*> waiting;
    bool stopping = false;
    Thread reaper;
};

// Ends a connection from outside its thread: its thread sees the end of the stream and closes
// it. Called with the entry listed, under the mutex; unlists it.
void cut(Server& server, Tracked& tracked) {
#if defined(_WIN32)
    ::shutdown(tracked.fd, SD_BOTH);
#else
    ::shutdown(tracked.fd, SHUT_RDWR);
#endif
    server.waiting.erase(tracked.where);
    tracked.listed = false;
}

void reap(Server& server) {
    std::unique_lock lock(server.waiting_mutex);
    while (!server.stopping) {
        if (server.waiting.empty()) {
            server.waiting_changed.wait(lock);
            continue;
        }
        Tracked& oldest = *server.waiting.front();
        const Clock::time_point deadline =
            oldest.accepted + std::chrono::milliseconds(HEAD_DEADLINE_MS);
        if (Clock::now() >= deadline) {
            log().debug("api: заголовки запроса не пришли в срок, соединение закрыто");
            cut(server, oldest);
        } else {
            server.waiting_changed.wait_until(lock, deadline);
        }
    }
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto* tracked = new Tracked;
        tracked->fd = info ? info->connect_fd : MHD_INVALID_SOCKET;
        tracked->accepted = Clock::now();
        *socket_context = tracked;
        if (tracked->fd == MHD_INVALID_SOCKET) return;
        std::lock_guard lock(server->waiting_mutex);
        // A newcomer outranks the one that has been trickling longest: slow clients cannot
        // take every place, and a request sent whole is in before it is its turn to go.
        if (server->waiting.size() >= HEAD_PENDING_LIMIT) {
            log().debug("api: слишком много соединений без заголовков, самое старое закрыто");
            cut(*server, *server->waiting.front());
        }
        tracked->where = server->waiting.insert(server->waiting.end(), tracked);
        tracked->listed = true;
        server->waiting_changed.notify_one();
        return;
    }
    auto* tracked = static_cast<Tracked*>(*socket_context);
    if (!tracked) return;
    {
        std::lock_guard lock(server->waiting_mutex);
        if (tracked->listed) server->waiting.erase(tracked->where);
    }
    delete tracked;
    *socket_context = nullptr;
}

// The request's head is in: the connection no longer counts among the waiting ones.
void head_arrived(Server& server, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* tracked = info ? static_cast<Tracked*>(info->socket_context) : nullptr;
    if (!tracked) return;
    std::lock_guard lock(server.waiting_mutex);
    if (tracked->listed) {
        server.waiting.erase(tracked->where);
        tracked->listed = false;
    }
}

// Runs before the first on_request call, and the returned pointer becomes that request's *context.
// The URI arrives here in full, query string included, so the log and route both see it as the
// client sent it.
void* on_uri(void*, const char* uri, MHD_Connection*) {
    auto* pending = new Pending;
    pending->request.target = uri ? uri : "";
    return pending;
}

// The end of a Pending's life, reached after failed requests as well. A non-zero status means a
// reply was made; otherwise the termination code is logged, unless the request ended normally.
void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode code) {
    auto* pending = static_cast<Pending*>(*context);
    if (!pending) return;
    if (pending->status != 0)
        log().debug("api: " + loggable(pending->request, pending->version) + " " +
                    std::to_string(pending->status));
    else if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK)
        log().debug("api: " + loggable(pending->request, pending->version) +
                    " отклонён протоколом (" + std::to_string(static_cast<int>(code)) + ")");
    delete pending;
    *context = nullptr;
}

// libmicrohttpd's log callback. Messages are cut to 511 characters, and the latest is kept so that
// start() can give a reason when the daemon does not come up.
void on_error(void* cls, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    const std::string message(text::trim(text));
    log().debug("libmicrohttpd: " + message);
    auto* server = static_cast<Server*>(cls);
    std::lock_guard lock(server->error_mutex);
    server->last_error = message;
}

// Copies the value, because libmicrohttpd's pointer belongs to the connection while Request
// outlives this call. nullopt keeps an absent header distinct from an empty one.
std::optional<std::string> header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

MHD_Result send(MHD_Connection* connection, Pending& pending, const Reply& reply) {
    // The body must be copied: the reply is often a temporary that is gone before libmicrohttpd
    // sends the bytes.
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    // HTTP/1.0 replies, the connection closed after each.
    MHD_set_response_options(response,
                             static_cast<MHD_ResponseFlags>(MHD_RF_HTTP_VERSION_1_0_ONLY |
                                                            MHD_RF_HTTP_VERSION_1_0_RESPONSE),
                             MHD_RO_END);
    for (const auto& [name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_add_response_header(response, "Server", "larkway");
    MHD_add_response_header(response, "Connection", "close");
    pending.status = reply.status;
    MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Drops only this function's reference; a queued response holds its own until it has been
    // sent.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method,
                      const char* version, const char* upload_data, std::size_t* upload_size,
                      void** context) {
    auto* server = static_cast<Server*>(cls);
    auto* pending = static_cast<Pending*>(*context);
    if (!pending) return MHD_NO;  // the URI callback always makes one
    Request& request = pending->request;
    try {
        if (!pending->started) {
            pending->started = true;
            head_arrived(*server, connection);
            request.method = method ? method : "";
            pending->version = version ? version : "";
            request.host = header(connection, MHD_HTTP_HEADER_HOST);
            request.origin = header(connection, "Origin");
            request.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
            request.content_length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
            request.transfer_encoding = header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING);
            request.nonce = header(connection, NONCE_HEADER);
            // Everything but a POST that carries a body is decided before any body byte.
            if (request.method != "POST" || detail::guard(request, server->port) ||
                detail::length_refusal(request) || content_length(request).value_or(0) <= 0)
                return send(connection, *pending,
                            detail::handle(*server->app, request, server->port));
            pending->reading_body = true;
            return MHD_YES;
        }
        if (*upload_size > 0) {
            // The length was checked: libmicrohttpd hands over no more than it announced.
            if (request.body.size() + *upload_size <= MAX_BODY_BYTES)
                request.body.append(upload_data, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        return send(connection, *pending, detail::handle(*server->app, request, server->port));
    } catch (...) {
        log().exception("api: запрос не обработан");
        return send(connection, *pending, error_reply(500, "internal error"));
    }
}

}  // namespace

// --- the code ---

std::string load_or_create_token() {
    // The usual case needs no lock: an existing code is returned at once.
    if (std::string code = read_code(); !code.empty()) return code;
    // The directories come first, because the lock file is created in them.
    paths::ensure_dirs();
    files::FileLock lock(token_lock_file());
    // Another request (or process) may have made one while this one waited.
    if (std::string code = read_code(); !code.empty()) return code;
    return write_new_code();
}

// Replaces the code even when one exists. guard() rereads the file for each request, so the old
// code stops working with the next check.
std::string reset_token() {
    paths::ensure_dirs();
    files::FileLock lock(token_lock_file());
    return write_new_code();
}

Json public_state(VpnApp& app) {
    // One published state: the snapshot's keys and the session they were built from.
    const std::shared_ptr<const AppState> now = app.state();
    return detail::public_state(*now, app.proxy_port());
}

// --- the server ---

LocalApi::LocalApi(VpnApp& app, int port) : app_(app), port_(port) {}

LocalApi::~LocalApi() {
    stop();
}

bool LocalApi::start() {
    if (daemon_) return true;
    auto* server = new Server;
    server->app = &app_;
    server->port = port_;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG,
        static_cast<std::uint16_t>(port_), nullptr, nullptr, &on_request, server,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        // A request that stalls this long is dropped; each connection has a thread of its own,
        // so a stalled one never holds up the next request. A head that trickles in is held to
        // its deadline by the reaper, and waiting heads to their share of the places.
        MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
        MHD_OPTION_NOTIFY_CONNECTION, &on_connection, server,
        // The request line and headers must fit here (a larger block is refused with 414/431).
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(32 * 1024),
        MHD_OPTION_URI_LOG_CALLBACK, &on_uri, server, MHD_OPTION_NOTIFY_COMPLETED, &on_completed,
        server, MHD_OPTION_EXTERNAL_LOGGER, &on_error, server, MHD_OPTION_END);
    if (!daemon_) {
        std::string reason;
        {
            std::lock_guard lock(server->error_mutex);
            reason = server->last_error.empty() ? std::strerror(errno) : server->last_error;
        }
        delete server;
        log().warning("API для расширения не запущен: порт " + std::to_string(port_) + " занят (" +
                      reason + ")");
        return false;
    }
    server_ = server;
    server->reaper = start_thread(
        "api-heads", [server] { reap(*server); }, SMALL_STACK);
    log().info("API для расширения слушает 127.0.0.1:" + std::to_string(port_));
    return true;
}

void LocalApi::stop() {
    if (!daemon_) return;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    auto* server = static_cast<Server*>(server_);
    {
        std::lock_guard lock(server->waiting_mutex);
        server->stopping = true;
        server->waiting_changed.notify_all();
    }
    server->reaper.join();
    delete server;
    server_ = nullptr;
}

// --- decisions ---

namespace detail {

// nullopt means admitted. Host and Origin are checked first, so a request from a foreign page is
// refused before load_or_create_token could create a code file.
std::optional<Reply> guard(const Request& request, int port) {
    if (!host_allowed(request, port) || !origin_allowed(request))
        return error_reply(403, FORBIDDEN);
    std::string given(text::trim(request.authorization.value_or("")));
    // The scheme is optional: "Bearer abc" and plain "abc" both give "abc".
    if (given.starts_with("Bearer ")) given = std::string(text::trim(given.substr(7)));
    if (given.empty() || !same_code(given, load_or_create_token()))
        return error_reply(401, NEED_CODE);
    return std::nullopt;
}

std::optional<Reply> length_refusal(const Request& request) {
    // A body in chunks would have to be run before its end is known: its length comes first.
    if (request.transfer_encoding) return error_reply(411, LENGTH_REQUIRED);
    std::optional<long long> length = content_length(request);
    if (!length) return error_reply(400, "Content-Length — не число");
    if (*length > static_cast<long long>(MAX_BODY_BYTES)) return error_reply(400, TOO_LARGE);
    return std::nullopt;
}

Reply handle(VpnApp& app, const Request& request, int port) {
    Reply reply;
    if (request.method == "OPTIONS") {
        if (!host_allowed(request, port) || !origin_allowed(request)) {
            reply = error_reply(403, FORBIDDEN);
        } else {
            reply.status = 204;
            reply.headers = {{"Access-Control-Allow-Methods", "GET, POST"},
                             {"Access-Control-Allow-Headers",
                              std::string("Authorization, Content-Type, ") + NONCE_HEADER}};
        }
    } else if (request.method != "GET" && request.method != "POST") {
        reply = error_reply(501, "метод не поддерживается");
    } else if (request.method == "GET" && request.target == HELLO_PATH &&
               host_allowed(request, port) && origin_allowed(request)) {
        // No code asked: this reply carries nothing but the proof below.
        reply = {200, HELLO_BODY, {}};
    } else if (auto refused = guard(request, port)) {
        reply = *refused;
    } else if (auto too_long = request.method == "POST" ? length_refusal(request) : std::nullopt) {
        reply = *too_long;
    } else {
        reply = route(app, request);
    }
    if (!reply.body.empty()) {
        reply.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        reply.headers.emplace_back("Cache-Control", "no-store");
    }
    if (request.method != "OPTIONS" && request.nonce && usable_nonce(*request.nonce))
        reply.headers.emplace_back(
            PROOF_HEADER, proof(load_or_create_token(), port, *request.nonce, request.method,
                                request.target, reply.status, reply.body));
    if (extension_origin(request)) {
        reply.headers.emplace_back("Access-Control-Allow-Origin", *request.origin);
        reply.headers.emplace_back("Access-Control-Expose-Headers", PROOF_HEADER);
        reply.headers.emplace_back("Vary", "Origin");
    }
    return reply;
}

std::string session_state(const connection::Status& status) {
    if (!status.session) return "none";
    if (!status.running) return "recovering";
    return status.session->blocking ? "blocked" : "running";
}

Json public_state(const AppState& now, int default_port) {
    const Json snapshot = now.to_json();
    Json state = Json::object();
    for (const char* key : STATE_FIELDS) state[key] = snapshot.at(key);
    const std::optional<connection::Session>& session = now.status.session;
    // A browser-only session stays one while it is blocked or being replaced: the browser must
    // stay on its port then, or its traffic would leave directly.
    state["browser_only"] = session && session->browser_only();
    const bool usable_port = session && session->port > 0 && session->port <= 65535;
    state["proxy"] =
        Json{{"host", "127.0.0.1"}, {"port", usable_port ? session->port : default_port}};
    state["session"] = session_state(now.status);
    return state;
}

std::string proof(const std::string& code, int port, const std::string& nonce,
                  const std::string& method, const std::string& target, int status,
                  const std::string& body) {
    const std::string message = "larkway-api-proof\n" + std::to_string(port) + "\n" + nonce + "\n" +
                                method + " " + target + "\n" + std::to_string(status) + "\n" + body;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), code.data(), static_cast<int>(code.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
              &length))
        throw IoError("подпись ответа расширению не вычислена");
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

bool usable_nonce(const std::string& nonce) {
    if (nonce.size() < MIN_NONCE_CHARS || nonce.size() > MAX_NONCE_CHARS) return false;
    for (char c : nonce)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    return true;
}

bool same_code(const std::string& a, const std::string& b) {
    // Returning early on length reveals little, as generated codes all have the same length.
    // CRYPTO_memcmp takes equal time wherever the first difference lies, so timing does not show
    // how much of a guess matched.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_code() {
    unsigned char bytes[TOKEN_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw IoError("нет случайных чисел для кода расширения");
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string code;
    // 24 bytes are eight groups of three: 32 characters, no padding.
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest first.
        // Bytes 1, 2, 3 make 66051, with indexes 0, 16, 8 and 3: "AQID". TOKEN_BYTES must stay a
        // multiple of three, or bytes[i + 2] would read past the array.
        const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) code += ALPHABET[(group >> shift) & 63];
    }
    // Wipes the raw bytes from the stack; a plain memset just before return could be optimised
    // away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return code;
}

}  // namespace detail
}  // namespace larkway::app::local_api
