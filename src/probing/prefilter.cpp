#include "probing/prefilter.h"

#include <ares.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ip_address.h"
#include "core/logs.h"
#include "core/socket.h"
#include "net/endpoints.h"
#include "probing/host_names.h"

namespace larkway::probing {
namespace {

using sock::Clock;

// One attempt of the resolver, and how often it asks again, within a probe's own limit.
constexpr int LOOKUP_ATTEMPT_MS = 1000;
constexpr int LOOKUP_TRIES = 3;

void init_resolver_library() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Probe {
    const Node* node = nullptr;
    bool udp = false;
    Clock::time_point deadline;
    enum class State { Looking, Connecting, Done } state = State::Looking;
    bool lookup_done = false;
    bool lookup_failed = false;
    std::vector<IpAddress> addresses;
    size_t next = 0;
    sock::Handle socket = sock::NO_SOCKET;
    Clock::time_point attempt_deadline;
    bool reachable = false;

    void finish(bool ok) {
        sock::close(socket);
        socket = sock::NO_SOCKET;
        reachable = ok;
        state = State::Done;
    }
};

void on_lookup(void* arg, int status, int, ares_addrinfo* result) {
    auto* probe = static_cast<Probe*>(arg);
    probe->lookup_done = true;
    if (status != ARES_SUCCESS || !result) {
        probe->lookup_failed = true;
    } else {
        for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next)
            if (auto address = ip_of(n->ai_addr)) probe->addresses.push_back(*address);
        probe->lookup_failed = probe->addresses.empty();
    }
    if (result) ares_freeaddrinfo(result);
}

// Sockets the resolver opens must not reach an engine started meanwhile.
int on_resolver_socket(ares_socket_t s, int, void*) {
    sock::keep_from_children(static_cast<sock::Handle>(s));
    return ARES_SUCCESS;
}

class Resolver {
  public:
    Resolver() {
        init_resolver_library();
        ares_options options{};
        options.timeout = LOOKUP_ATTEMPT_MS;
        options.tries = LOOKUP_TRIES;
        ok_ = ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) ==
              ARES_SUCCESS;
        if (ok_) ares_set_socket_callback(channel_, on_resolver_socket, nullptr);
    }
    ~Resolver() {
        if (ok_) ares_destroy(channel_);  // pending look-ups end with their callbacks
    }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Starts the look-up; its answer reaches the probe (perhaps before this returns).
    void look_up(const std::string& name, Probe& probe) {
        if (!ok_) {
            probe.lookup_done = probe.lookup_failed = true;
            return;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, on_lookup, &probe);
    }

    // The resolver's sockets to watch.
    void add_watches(std::vector<sock::Watch>& watches) {
        if (!ok_) return;
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int mask = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short want = static_cast<short>((ARES_GETSOCK_READABLE(mask, i) ? sock::READABLE : 0) |
                                            (ARES_GETSOCK_WRITABLE(mask, i) ? sock::WRITABLE : 0));
            if (want) watches.push_back({static_cast<sock::Handle>(socks[i]), want, 0});
        }
    }

    // Milliseconds until the resolver wants to act on a time-out, at most `limit`.
    int timeout_ms(int limit) {
        if (!ok_) return limit;
        timeval max{limit / 1000, (limit % 1000) * 1000}, tv{};
        timeval* t = ares_timeout(channel_, &max, &tv);
        return static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    }

    void process(sock::Handle s, short got) {
        if (!ok_) return;
        auto fd = static_cast<ares_socket_t>(s);
        ares_process_fd(channel_, (got & (sock::READABLE | sock::FAILED)) ? fd : ARES_SOCKET_BAD,
                        (got & sock::WRITABLE) ? fd : ARES_SOCKET_BAD);
    }
    void process_timeouts() {
        if (ok_) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }

  private:
    ares_channel channel_ = nullptr;
    bool ok_ = false;
};

bool leads_home(const Probe& p) {
    for (const IpAddress& address : p.addresses) {
        if (node_address_refused(address)) {
            logs::get("pipeline").debug("узел " + p.node->endpoint() + " ведёт в локальную сеть");
            return true;
        }
    }
    return false;
}

// The next address of a probe gets its share of the time left, so a first address that
// hangs leaves the others a chance.
void connect_next(Probe& p) {
    sock::close(p.socket);
    p.socket = sock::NO_SOCKET;
    auto now = Clock::now();
    while (p.next < p.addresses.size() && now < p.deadline) {
        const IpAddress& address = p.addresses[p.next];
        size_t left = p.addresses.size() - p.next;
        ++p.next;
        p.socket = sock::open(sock::Kind::Stream, address.v6);
        if (p.socket == sock::NO_SOCKET) continue;
        auto rc = sock::start_connect(p.socket, address, static_cast<uint16_t>(p.node->port));
        if (rc == 0) return p.finish(true);
        if (rc == sock::AGAIN) {
            p.attempt_deadline = now + (p.deadline - now) / static_cast<long>(left);
            p.state = Probe::State::Connecting;
            return;
        }
        sock::close(p.socket);
        p.socket = sock::NO_SOCKET;
    }
    p.finish(false);
}

// What a probe does once its look-up has answered.
void after_lookup(Probe& p) {
    if (p.lookup_failed) return p.finish(false);
    if (leads_home(p)) return p.finish(false);
    if (p.udp) return p.finish(true);
    connect_next(p);
}

void start(Probe& p, Resolver& resolver, double timeout) {
    const Node& node = *p.node;
    p.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(std::min(timeout, 1e6)));
    if (!p.udp && (node.port < 1 || node.port > 65535 || !(timeout > 0))) return p.finish(false);
    auto host = encode_host(node.server);
    // A UDP node without a name to look up is left to the engine's own test.
    if (!host) return p.finish(p.udp);
    if (auto literal = parse_ip(*host)) {
        // Literals were judged when the link was read; cached nodes are judged here.
        p.addresses = {*literal};
        p.lookup_done = true;
        return after_lookup(p);
    }
    resolver.look_up(*host, p);
    if (p.lookup_done) after_lookup(p);  // answered from the hosts file at once
}

}  // namespace

bool is_udp_protocol(const std::string& protocol) {
    return std::find(UDP_PROTOCOLS.begin(), UDP_PROTOCOLS.end(), protocol) != UDP_PROTOCOLS.end();
}

std::vector<Node> filter_reachable(std::vector<Node> nodes, int permits, double timeout) {
    if (nodes.empty()) return {};
    sock::ready();
    std::vector<Probe> probes(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        probes[i].node = &nodes[i];
        probes[i].udp = is_udp_protocol(nodes[i].protocol);
    }
    Resolver resolver;
    const size_t limit = static_cast<size_t>(std::max(1, permits));
    size_t started = 0, active = 0;
    std::vector<size_t> running;
    std::vector<sock::Watch> watches;
    for (;;) {
        // Start probes while permits are free; finished ones give theirs back.
        running.erase(
            std::remove_if(running.begin(), running.end(),
                           [&](size_t i) { return probes[i].state == Probe::State::Done; }),
            running.end());
        active = running.size();
        while (active < limit && started < probes.size()) {
            Probe& p = probes[started];
            start(p, resolver, timeout);
            if (p.state != Probe::State::Done) {
                running.push_back(started);
                ++active;
            }
            ++started;
        }
        if (running.empty() && started == probes.size()) break;

        // Time-outs, and answers that arrived while others were processed.
        auto now = Clock::now();
        Clock::time_point next_deadline = Clock::time_point::max();
        for (size_t i : running) {
            Probe& p = probes[i];
            if (p.state == Probe::State::Looking && p.lookup_done) after_lookup(p);
            if (p.state == Probe::State::Connecting && now >= p.attempt_deadline) connect_next(p);
            if (p.state != Probe::State::Done && now >= p.deadline) p.finish(false);
            if (p.state == Probe::State::Done) continue;
            next_deadline =
                std::min(next_deadline,
                         p.state == Probe::State::Connecting ? p.attempt_deadline : p.deadline);
        }

        watches.clear();
        std::vector<size_t> owners;  // probe index per watch; npos for the resolver's
        for (size_t i : running) {
            if (probes[i].state != Probe::State::Connecting) continue;
            watches.push_back({probes[i].socket, sock::WRITABLE, 0});
            owners.push_back(i);
        }
        size_t resolver_first = watches.size();
        resolver.add_watches(watches);
        int wait_ms =
            next_deadline == Clock::time_point::max() ? 1000 : sock::millis_until(next_deadline);
        wait_ms = resolver.timeout_ms(std::min(wait_ms, 1000));
        int ready = watches.empty() ? 0 : sock::wait_any(watches.data(), watches.size(), wait_ms);
        if (watches.empty() && wait_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        if (ready > 0) {
            for (size_t w = 0; w < resolver_first; ++w) {
                if (!watches[w].got) continue;
                Probe& p = probes[owners[w]];
                if (p.state != Probe::State::Connecting) continue;
                if (sock::connect_failed(p.socket))
                    connect_next(p);
                else
                    p.finish(true);
            }
            for (size_t w = resolver_first; w < watches.size(); ++w)
                if (watches[w].got) resolver.process(watches[w].h, watches[w].got);
        }
        resolver.process_timeouts();
    }

    std::vector<Node> out;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (probes[i].reachable) out.push_back(std::move(nodes[i]));
    return out;
}

}  // namespace larkway::probing
