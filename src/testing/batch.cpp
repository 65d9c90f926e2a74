#ifdef _WIN32
#include "engine/system_windows.h"
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/ip_address.h"
#include "core/logs.h"
#include "engine/config.h"
#include "engine/runtime.h"
#include "sources/endpoints.h"
#include "testing/batch.h"
#include "testing/host_names.h"

namespace larkway::testing {

namespace {

using Clock = std::chrono::steady_clock;

// ---- threads ----

// A node check blocks on sockets and sleeps through its hold; hundreds run at once, so each
// gets a modest stack instead of the system's 8 MB default. Sanitizers need far deeper frames.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t WORKER_STACK = 4u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t WORKER_STACK = 4u << 20;
#else
constexpr size_t WORKER_STACK = 512u << 10;
#endif
#else
constexpr size_t WORKER_STACK = 512u << 10;
#endif

// Runs body(0) … body(count - 1) on threads of their own and waits for all of them; the
// first error any of them raised is rethrown afterwards. When a thread cannot be made, the
// ones already running are waited for and the failure is raised.
void run_each(size_t count, const std::function<void(size_t)>& body) {
    std::mutex error_mutex;
    std::exception_ptr first_error;
    struct Task {
        const std::function<void(size_t)>* body;
        size_t index;
        std::mutex* error_mutex;
        std::exception_ptr* first_error;
        void operator()() const {
            try {
                (*body)(index);
            } catch (...) {
                std::lock_guard lock(*error_mutex);
                if (!*first_error) *first_error = std::current_exception();
            }
        }
    };
    std::vector<std::unique_ptr<Task>> tasks;
    tasks.reserve(count);
    std::exception_ptr spawn_error;
#ifdef _WIN32
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count && !spawn_error; ++i) {
        tasks.push_back(std::make_unique<Task>(Task{&body, i, &error_mutex, &first_error}));
        try {
            threads.emplace_back([t = tasks.back().get()] { (*t)(); });
        } catch (...) {
            spawn_error = std::current_exception();
        }
    }
    for (auto& t : threads) t.join();
#else
    std::vector<pthread_t> threads;
    threads.reserve(count);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, WORKER_STACK);
    for (size_t i = 0; i < count; ++i) {
        tasks.push_back(std::make_unique<Task>(Task{&body, i, &error_mutex, &first_error}));
        pthread_t handle;
        int rc = pthread_create(
            &handle, &attr,
            [](void* arg) -> void* {
                (*static_cast<Task*>(arg))();
                return nullptr;
            },
            tasks.back().get());
        if (rc != 0) {
            spawn_error = std::make_exception_ptr(
                std::system_error(rc, std::generic_category(), "pthread_create"));
            break;
        }
        threads.push_back(handle);
    }
    pthread_attr_destroy(&attr);
    for (auto& t : threads) pthread_join(t, nullptr);
#endif
    if (spawn_error) std::rethrow_exception(spawn_error);
    if (first_error) std::rethrow_exception(first_error);
}

// ---- the TCP probe ----

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle NO_SOCKET = INVALID_SOCKET;
void close_socket(SocketHandle s) {
    closesocket(s);
}
void ensure_winsock() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)ready;
}
#else
using SocketHandle = int;
constexpr SocketHandle NO_SOCKET = -1;
void close_socket(SocketHandle s) {
    ::close(s);
}
void ensure_winsock() {}
#endif

// Whether one address accepts a TCP connection before `deadline`.
bool connect_one(const addrinfo* ai, Clock::time_point deadline) {
#ifdef _WIN32
    SocketHandle s = WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == NO_SOCKET) return false;
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    int rc = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    bool immediate = rc == 0;
    bool pending = rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK;
#else
    // Close-on-exec: an engine started meanwhile must not hold the probe's socket.
    SocketHandle s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s == NO_SOCKET) return false;
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    bool immediate = rc == 0;
    bool pending = rc != 0 && errno == EINPROGRESS;
#endif
    bool ok = immediate;
    while (!ok && pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
#ifdef _WIN32
        WSAPOLLFD p{s, POLLOUT, 0};
        int n = WSAPoll(&p, 1, static_cast<INT>(left.count()));
#else
        pollfd p{s, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) break;
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0)
            ok = error == 0;
        break;
    }
    close_socket(s);
    return ok;
}

// Whether any address of a node's server name lies in the user's own computer or network:
// a list publisher's name can lead there as well as a literal address can.
bool leads_home(const Node& node, const addrinfo* found) {
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        auto address = ip_of(ai->ai_addr);
        if (address && node_address_refused(*address)) {
            logs::get("pipeline").debug("узел " + node.endpoint() + " ведёт в локальную сеть");
            return true;
        }
    }
    return false;
}

// Whether the node's server accepts a TCP connection within `timeout` seconds, the name
// look-up included: every address of the name is tried in turn until the time runs out.
bool reachable(const Node& node, double timeout) {
    if (node.port < 1 || node.port > 65535 || !(timeout > 0)) return false;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::min(timeout, 1e6)));
    auto host = _encode_host(node.server);
    if (!host) return false;
    ensure_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(node.port);
    if (getaddrinfo(host->c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
    bool ok = false;
    if (!leads_home(node, found)) {
        for (const addrinfo* ai = found; ai && !ok && Clock::now() < deadline; ai = ai->ai_next)
            ok = connect_one(ai, deadline);
    }
    freeaddrinfo(found);
    return ok;
}

// Whether a UDP-protocol node's name leads into the user's own network; such nodes are not
// probed, but their names are looked up for this alone.
bool name_leads_home(const Node& node) {
    if (parse_ip(node.server)) return false;  // literals were judged when the link was read
    auto host = _encode_host(node.server);
    if (!host) return false;  // no name to look up: the engine's own test judges it
    ensure_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host->c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    bool home = leads_home(node, found);
    freeaddrinfo(found);
    return home;
}

bool is_udp_protocol(const std::string& protocol) {
    return std::find(_UDP_PROTOCOLS.begin(), _UDP_PROTOCOLS.end(), protocol) !=
           _UDP_PROTOCOLS.end();
}

// ---- batches ----

// Calls the progress callback from many check threads, one call at a time.
class Reporter {
  public:
    explicit Reporter(const ProgressCb& progress) : progress_(progress) {}
    void operator()(const Result& r) {
        if (!progress_) return;
        std::lock_guard lock(mutex_);
        progress_(r);
    }

  private:
    const ProgressCb& progress_;
    std::mutex mutex_;
};

std::vector<int> placeholder_ports(size_t n) {
    std::vector<int> ports(n);
    for (size_t i = 0; i < n; ++i) ports[i] = static_cast<int>(i + 1);
    return ports;
}

// Starts one engine for `nodes` and checks them all through it; when it does not start, the
// nodes are tried again as two halves, one after the other, until a lone node is left over.
void test_started(const std::filesystem::path& exe, const std::vector<Node>& nodes,
                  const TestOptions& options, net::Client& client, CheckSlots& slots,
                  Reporter& report, std::vector<Result>& out) {
    if (nodes.empty()) return;
    std::vector<int> ports = engine::free_ports(static_cast<int>(nodes.size()));
    Json doc = engine::batch_test_config(nodes, ports);
    {
        engine::running engine(exe, doc, ports.back(), options.startup_timeout);
        if (engine.started()) {
            std::vector<Result> results(nodes.size());
            run_each(nodes.size(), [&](size_t i) {
                const std::string proxy = "http://127.0.0.1:" + std::to_string(ports[i]);
                try {
                    results[i] = _check(client, proxy, nodes[i], options, slots);
                } catch (...) {
                    results[i] = _failed(nodes[i], error_text(std::current_exception()));
                }
                report(results[i]);
            });
            for (auto& r : results) out.push_back(std::move(r));
            return;
        }
    }  // a batch that did not start is stopped before its halves start
    if (nodes.size() == 1) {
        out.push_back(_failed(nodes[0], BAD_CONFIG));
        report(out.back());
        return;
    }
    auto mid = nodes.begin() + static_cast<std::ptrdiff_t>(nodes.size() / 2);
    test_started(exe, std::vector<Node>(nodes.begin(), mid), options, client, slots, report, out);
    test_started(exe, std::vector<Node>(mid, nodes.end()), options, client, slots, report, out);
}

}  // namespace

std::vector<Node> filter_reachable(const std::vector<Node>& nodes, int permits, double timeout) {
    std::vector<char> keep(nodes.size(), 0);
    std::vector<size_t> probe;
    for (size_t i = 0; i < nodes.size(); ++i) probe.push_back(i);
    // One worker per permit takes the next node in turn: the same limit as a permit per
    // probe, without a thread for every node of a large list.
    size_t workers = std::min(probe.size(), static_cast<size_t>(std::max(1, permits)));
    std::atomic<size_t> next{0};
    run_each(workers, [&](size_t) {
        for (size_t k = next++; k < probe.size(); k = next++) {
            bool ok = false;
            const Node& node = nodes[probe[k]];
            try {
                ok = is_udp_protocol(node.protocol) ? !name_leads_home(node)
                                                    : reachable(node, timeout);
            } catch (...) {
                ok = false;  // whatever the trouble reaching a server, the node is unreachable
            }
            keep[probe[k]] = ok ? 1 : 0;
        }
    });
    std::vector<Node> out;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (keep[i]) out.push_back(nodes[i]);
    return out;
}

std::pair<std::vector<Node>, std::vector<Node>> _drop_invalid(const std::filesystem::path& exe,
                                                              const std::vector<Node>& nodes) {
    std::vector<Node> accepted = nodes;
    std::vector<Node> refused;
    while (!accepted.empty()) {
        Json doc = engine::batch_test_config(accepted, placeholder_ports(accepted.size()));
        std::optional<int> index = engine::invalid_outbound(exe, doc);
        if (!index) return {accepted, refused};
        if (*index >= 0 && static_cast<size_t>(*index) < accepted.size()) {
            refused.push_back(accepted[static_cast<size_t>(*index)]);
            accepted.erase(accepted.begin() + *index);
            continue;
        }
        // The engine named no node (or the direct outbound after them): halving finds it.
        if (accepted.size() == 1) {
            refused.push_back(accepted[0]);
            return {{}, refused};
        }
        auto mid = accepted.begin() + static_cast<std::ptrdiff_t>(accepted.size() / 2);
        auto first = _drop_invalid(exe, std::vector<Node>(accepted.begin(), mid));
        auto second = _drop_invalid(exe, std::vector<Node>(mid, accepted.end()));
        std::vector<Node> kept = std::move(first.first);
        kept.insert(kept.end(), second.first.begin(), second.first.end());
        refused.insert(refused.end(), first.second.begin(), first.second.end());
        refused.insert(refused.end(), second.second.begin(), second.second.end());
        return {kept, refused};
    }
    return {accepted, refused};
}

std::vector<Result> _test_batch(const std::filesystem::path& exe, const std::vector<Node>& batch,
                                const TestOptions& options, net::Client& client, CheckSlots& slots,
                                const ProgressCb& progress) {
    Reporter report(progress);
    auto [accepted, refused] = _drop_invalid(exe, batch);
    std::vector<Result> out;
    out.reserve(batch.size());
    for (const Node& node : refused) {
        out.push_back(_failed(node, BAD_CONFIG));
        report(out.back());
    }
    // The halves of a batch that did not start were part of a document the engine accepted,
    // so they go straight to their own start without another configuration check.
    test_started(exe, accepted, options, client, slots, report, out);
    return out;
}

std::vector<Result> test_all(const std::filesystem::path& exe, const std::vector<Node>& nodes,
                             const TestOptions& options, const ProgressCb& progress) {
    if (options.concurrency < 1)
        throw ArgumentError("test_all: concurrency must be at least 1, not " +
                            std::to_string(options.concurrency));
    if (options.batch_size < 1)
        throw ArgumentError("test_all: batch_size must be at least 1, not " +
                            std::to_string(options.batch_size));
    if (nodes.empty()) return {};

    CheckSlots slots(options.concurrency);
    std::counting_semaphore<1 << 20> engine_slots(
        std::max(1, options.concurrency / options.batch_size) + 1);
    // Every check request opens a connection of its own through its node's port (the checks
    // ask for no reuse); the limit bounds the open ones.
    net::Client client(2 * options.concurrency);

    // Several batches report at once; the caller sees one call at a time.
    std::mutex progress_mutex;
    ProgressCb serial;
    if (progress)
        serial = [&](const Result& r) {
            std::lock_guard lock(progress_mutex);
            progress(r);
        };

    const size_t size = static_cast<size_t>(options.batch_size);
    const size_t count = (nodes.size() + size - 1) / size;
    std::vector<std::vector<Result>> results(count);
    // After a failure that ends the run, batches still waiting for an engine do not start.
    std::atomic<bool> failed{false};
    run_each(count, [&](size_t b) {
        auto first = nodes.begin() + static_cast<std::ptrdiff_t>(b * size);
        auto last =
            nodes.begin() + static_cast<std::ptrdiff_t>(std::min(nodes.size(), (b + 1) * size));
        std::vector<Node> batch(first, last);
        engine_slots.acquire();
        struct Release {
            std::counting_semaphore<1 << 20>& s;
            ~Release() { s.release(); }
        } release{engine_slots};
        if (failed.load()) return;
        try {
            results[b] = _test_batch(exe, batch, options, client, slots, serial);
        } catch (...) {
            failed.store(true);
            throw;
        }
    });

    std::vector<Result> out;
    out.reserve(nodes.size());
    for (auto& batch : results)
        for (auto& r : batch) out.push_back(std::move(r));
    return out;
}

}  // namespace larkway::testing
