#include "net/net.h"
#include "core/text.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/paths.h"
#include "net/endpoints.h"

namespace larkway::net {

namespace {

namespace fs = std::filesystem;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- the shared TLS trust -------------------------------------------------------------

// One parsed CA bundle. The store is shared by every TLS handshake of the process; OpenSSL
// locks it internally and nothing changes it after it is built.
struct Trust {
    fs::path path;
    X509_STORE* store = nullptr;
    std::string error;  // why there is no store
    ~Trust() {
        if (store) X509_STORE_free(store);
    }
};

std::mutex trust_mutex;
std::shared_ptr<const Trust> trust_cache;

std::shared_ptr<const Trust> build_trust(const fs::path& path) {
    auto trust = std::make_shared<Trust>();
    trust->path = path;
    auto text = files::read(path);
    if (!text) {
        trust->error = "CA bundle " + files::path_text(path) + " is missing or unreadable";
        return trust;
    }
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE* store = X509_STORE_new();
    int count = 0;
    if (infos) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++count;
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();
    if (count == 0) {
        X509_STORE_free(store);
        trust->error = "CA bundle " + files::path_text(path) + " holds no certificates";
        return trust;
    }
    // As curl does for its own stores: an intermediate listed in the bundle is a trust anchor.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    trust->store = store;
    return trust;
}

// The store for the bundle in force, parsed on first use; a changed bundle path (a test
// switching its CA) gets a store of its own.
std::shared_ptr<const Trust> current_trust() {
    fs::path path = ca_bundle_path();
    std::lock_guard lock(trust_mutex);
    if (!trust_cache || trust_cache->path != path) trust_cache = build_trust(path);
    return trust_cache;
}

// ---- one transfer -----------------------------------------------------------------------

struct Transfer {
    const Request* request = nullptr;
    Response* response = nullptr;
    bool too_big = false;
    bool aborted = false;
    std::string trust_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->request->sink) {
        if (!t->request->sink(data, n)) {
            t->aborted = true;
            return 0;
        }
        return n;
    }
    if (t->response->body.size() + n > t->request->max_body) {
        t->too_big = true;
        return 0;
    }
    t->response->body.append(data, n);
    return n;
}

// curl asks at least once a second, waiting or not.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->request->stop.stop_requested()) return 0;
    t->aborted = true;
    return 1;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear();  // a new response (after a redirect or 100 Continue)
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? std::string() : value.substr(b);
    t->response->headers.emplace_back(line.substr(0, colon), value);
    return n;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto trust = current_trust();
    if (!trust->store) {
        t->trust_error = trust->error;
        return CURLE_SSL_CACERT_BADFILE;
    }
    X509_STORE_up_ref(trust->store);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), trust->store);
    return CURLE_OK;
}

std::string trim_message(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

void classify(CURLcode rc, const Transfer& t, CURL* h, const char* errbuf, Response& r) {
    std::string message = trim_message(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    const bool via_proxy = !t.request->proxy.empty();
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    Failure kind = Failure::other;
    if (!t.trust_error.empty()) {
        kind = Failure::tls;
        message = t.trust_error;
    } else if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
        kind = Failure::size;
        message = "body larger than " + std::to_string(t.request->max_body) + " bytes";
    } else if (t.aborted) {
        kind = Failure::aborted;
        message = t.request->stop.stop_requested() ? "transfer stopped: the program is stopping it"
                                                   : "transfer stopped by the receiver";
    } else if (via_proxy && connect_code >= 300) {
        kind = Failure::proxy;
        message = "proxy answered CONNECT with HTTP " + std::to_string(connect_code);
    } else {
        switch (rc) {
            case CURLE_OPERATION_TIMEDOUT:
                kind = Failure::timeout;
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
                kind = Failure::dns;
                break;
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_PROXY:
                kind = Failure::proxy;
                break;
            case CURLE_COULDNT_CONNECT:
                kind = via_proxy ? Failure::proxy : Failure::refused;
                break;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_ENGINE_INITFAILED:
            case CURLE_SSL_SHUTDOWN_FAILED:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_USE_SSL_FAILED:
                kind = Failure::tls;
                break;
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_GOT_NOTHING:
                kind = Failure::reset;
                break;
            case CURLE_PARTIAL_FILE:
                kind = Failure::partial;
                break;
            case CURLE_TOO_MANY_REDIRECTS:
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
            case CURLE_HTTP_RETURNED_ERROR:
                kind = Failure::http;
                break;
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                kind = Failure::url;
                break;
            case CURLE_WRITE_ERROR:
                kind = Failure::aborted;
                break;
            default:
                kind = Failure::other;
                break;
        }
    }
    r.failure = kind;
    r.failure_message = message.empty() ? std::string(curl_easy_strerror(rc)) : message;
}

// Everything one transfer needs while curl runs it; it must stay in place until `finish`.
struct Prepared {
    Transfer transfer;
    Response response;
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_slist* headers = nullptr;
    std::string method;

    Prepared() = default;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared() { curl_slist_free_all(headers); }
};

// Sets `h` (a fresh or reset handle) up to run `request`.
void prepare(CURL* h, const Request& request, Prepared& p) {
    p.transfer.request = &request;
    p.transfer.response = &p.response;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p.errbuf);
    // Only the web: a redirect from an outside server must not reach files or other schemes.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (request.timeout > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         std::max(1L, static_cast<long>(request.timeout * 1000.0)));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // An empty proxy also keeps curl from taking one from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!request.reuse) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    // curl must never load a bundle of its own per handle: the shared store comes in
    // through the SSL context hook.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // our store is the only cache
#endif
    if (request.verify_tls) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &p.transfer);
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    for (const auto& [name, value] : request.headers)
        p.headers = curl_slist_append(p.headers, (name + ": " + value).c_str());
    p.headers = curl_slist_append(p.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, p.headers);

    p.method = text::upper(request.method.empty() ? "GET" : request.method);
    if (p.method == "GET" && request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (p.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (p.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, p.method.c_str());
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &p.transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &p.transfer);
    if (!request.sink)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    if (request.stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &p.transfer);
    } else {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    }
}

// The response of a transfer that ended with `rc`. The handle may live on in a client's
// pool: every pointer into `p` is dropped from it.
Response complete(CURL* h, CURLcode rc, Prepared& p) {
    Response& response = p.response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    double total = 0;
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total);
    response.elapsed = total;
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) response.effective_url = effective;
    if (rc != CURLE_OK) classify(rc, p.transfer, h, p.errbuf, response);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    return std::move(response);
}

// Runs `request` on `h`, a fresh or reset handle.
Response run(CURL* h, const Request& request) {
    Prepared p;
    prepare(h, request, p);
    return complete(h, curl_easy_perform(h), p);
}

CURL* new_handle() {
    global_init();
    CURL* h = curl_easy_init();
    if (!h) throw std::runtime_error("libcurl could not make a handle");
    return h;
}

}  // namespace

std::string Response::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return {};
}

Response perform(const Request& request) {
    CURL* h = new_handle();
    Response response = run(h, request);
    curl_easy_cleanup(h);
    return response;
}

// Idle handles are kept (with their open connections) for the next request of the same
// client; a handful is enough to reuse connections without holding hundreds open. Each idle
// handle also keeps its 16-KB receive buffer: a scan's hundreds of checks must not leave one
// per request that was ever in flight at once.
struct Client::Impl {
    static constexpr std::size_t MAX_IDLE = 32;
    int limit = 0;
    int in_flight = 0;
    std::mutex mutex;
    std::condition_variable place;
    std::vector<CURL*> idle;

    // Waits until `n` places are free at once and takes them. Taking them one by one could
    // leave every caller holding some and waiting for the rest.
    void reserve(int n) {
        std::unique_lock lock(mutex);
        if (limit > 0) {
            // More than the whole limit at once waits for an empty client.
            place.wait(lock, [&] { return in_flight + n <= limit || in_flight == 0; });
        }
        in_flight += n;
    }

    // A handle for a request whose place is reserved: a reset idle one or a new one. On a
    // throw the place is given back.
    CURL* handle() {
        CURL* h = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                h = idle.back();
                idle.pop_back();
            }
        }
        if (h) {
            curl_easy_reset(h);
            return h;
        }
        try {
            return new_handle();
        } catch (...) {
            give_back(nullptr);
            throw;
        }
    }

    CURL* take() {
        reserve(1);
        return handle();
    }

    // Frees the request's place; `h` is kept for reuse (or cleaned up when enough are).
    void give_back(CURL* h) {
        std::lock_guard lock(mutex);
        --in_flight;
        if (h) {
            if (idle.size() < MAX_IDLE)
                idle.push_back(h);
            else
                curl_easy_cleanup(h);
        }
        place.notify_all();
    }
};

Client::Client(int max_connections) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->limit = std::max(0, max_connections);
}

Client::~Client() {
    for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

int Client::max_connections() const {
    return impl_->limit;
}

Response Client::perform(const Request& request) {
    CURL* h = impl_->take();
    try {
        Response response = run(h, request);
        impl_->give_back(h);
        return response;
    } catch (...) {
        curl_easy_cleanup(h);
        impl_->give_back(nullptr);
        throw;
    }
}

namespace {

// Idle multi handles for request sets, shared by all threads: making one costs a socket pair
// and hash tables of some 30 KB, and a check thread makes a set for every node it checks. One
// per thread would keep hundreds of them (one per check slot) for a handful in use at once.
class MultiPool {
  public:
    static constexpr std::size_t MAX_IDLE = 16;

    ~MultiPool() {
        for (CURLM* m : idle_) curl_multi_cleanup(m);
    }
    CURLM* take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURLM* m = idle_.back();
                idle_.pop_back();
                return m;
            }
        }
        global_init();
        CURLM* m = curl_multi_init();
        if (!m) throw std::runtime_error("libcurl could not make a multi handle");
        return m;
    }
    void give_back(CURLM* m) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < MAX_IDLE) {
                idle_.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }

  private:
    std::mutex mutex_;
    std::vector<CURLM*> idle_;
};

MultiPool& multis() {
    static MultiPool pool;
    return pool;
}

CURLM* take_multi() {
    return multis().take();
}

void give_back_multi(CURLM* m) {
    multis().give_back(m);
}

}  // namespace

struct RequestSet::Impl {
    Client::Impl* client = nullptr;
    CURLM* multi = nullptr;
    std::vector<Request> requests;
    std::vector<CURL*> handles;
    std::vector<std::unique_ptr<Prepared>> prepared;
    std::vector<std::optional<Response>> responses;
    int running = 0;

    ~Impl() {
        for (CURL* h : handles) {
            if (!h) continue;
            if (multi) curl_multi_remove_handle(multi, h);
            // A transfer broken off half-way leaves its connection in no state to reuse.
            curl_easy_cleanup(h);
            client->give_back(nullptr);
        }
        if (multi) give_back_multi(multi);
    }

    // Runs curl's due work and collects the transfers that ended.
    void drive() {
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // The message lives inside its transfer's handle, which giving the handle back may
            // free: what it says is copied first and it is not looked at again.
            CURL* const done = msg->easy_handle;
            const CURLcode result = msg->data.result;
            for (std::size_t i = 0; i < handles.size(); ++i) {
                if (handles[i] != done || responses[i]) continue;
                responses[i] = complete(handles[i], result, *prepared[i]);
                curl_multi_remove_handle(multi, handles[i]);
                client->give_back(handles[i]);
                handles[i] = nullptr;
                break;
            }
        }
    }
};

RequestSet::RequestSet(Client& client, std::vector<Request> requests)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.client = client.impl_.get();
    m.requests = std::move(requests);
    m.multi = take_multi();
    m.handles.assign(m.requests.size(), nullptr);
    m.responses.resize(m.requests.size());
    const int count = static_cast<int>(m.requests.size());
    m.client->reserve(count);
    for (std::size_t i = 0; i < m.requests.size(); ++i) {
        m.prepared.push_back(std::make_unique<Prepared>());
        try {
            m.handles[i] = m.client->handle();
        } catch (...) {
            // ~Impl gives back the places of the handles made so far; these are the rest.
            for (std::size_t k = i + 1; k < m.requests.size(); ++k) m.client->give_back(nullptr);
            throw;
        }
        prepare(m.handles[i], m.requests[i], *m.prepared[i]);
        curl_multi_add_handle(m.multi, m.handles[i]);
    }
    m.drive();
}

RequestSet::~RequestSet() = default;

bool RequestSet::wait(sock::Handle socket, short want, sock::Clock::time_point deadline) {
    Impl& m = *impl_;
    for (;;) {
        curl_waitfd extra{};
        extra.fd = static_cast<curl_socket_t>(socket);
        extra.events = static_cast<short>(((want & sock::READABLE) ? CURL_WAIT_POLLIN : 0) |
                                          ((want & sock::WRITABLE) ? CURL_WAIT_POLLOUT : 0));
        int timeout = sock::millis_until(deadline);
        if (m.running == 0) {
            // Nothing left for curl: a plain wait.
            return sock::wait(socket, want, deadline);
        }
        int numfds = 0;
        curl_multi_poll(m.multi, &extra, 1, timeout, &numfds);
        m.drive();
        if (extra.revents != 0) return true;
        if (sock::Clock::now() >= deadline) return false;
    }
}

std::vector<Response> RequestSet::finish() {
    Impl& m = *impl_;
    while (m.running > 0) {
        int numfds = 0;
        curl_multi_poll(m.multi, nullptr, 0, 1000, &numfds);
        m.drive();
    }
    m.drive();
    std::vector<Response> out;
    out.reserve(m.responses.size());
    for (auto& r : m.responses) out.push_back(r ? std::move(*r) : Response{});
    return out;
}

fs::path ca_bundle_path() {
    const std::string& configured = endpoints().ca_bundle;
    if (!configured.empty()) return files::path_from_text(configured);
    // A path all the way: a folder named in another script than the system's code page
    // (C:\Users\Иван) must survive on Windows.
    static const fs::path found = [] {
        fs::path dir = paths::program_dir();
        fs::path beside = dir / "resources" / "cacert.pem";
        // A build tree, the macOS application bundle (Contents/MacOS/larkway beside
        // Contents/Resources/cacert.pem), or an installed program (bin/ beside share/larkway/).
        for (const fs::path& candidate :
             {beside, dir.parent_path() / "resources" / "cacert.pem",
              dir.parent_path() / "Resources" / "cacert.pem",
              dir.parent_path() / "share" / "larkway" / "resources" / "cacert.pem"}) {
            std::error_code ec;
            if (fs::exists(candidate, ec)) return candidate.lexically_normal();
        }
        return beside;  // absent: the failure message names where it belongs
    }();
    return found;
}

void reset_trust_for_tests() {
    std::lock_guard lock(trust_mutex);
    trust_cache.reset();
}

}  // namespace larkway::net
