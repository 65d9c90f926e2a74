// Serving a document: every `mixed` inbound answers HTTP proxy requests (plain and CONNECT)
// and SOCKS5 (CONNECT and UDP ASSOCIATE) on one port; the route picks an outbound per
// connection; every node outbound, whatever its protocol, is reached as a SOCKS5 server at
// its server:server_port, where a simulated node decides what happens.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "http_wire.h"
#include "socks_wire.h"
#include "standin.h"
#include "udp_association.h"

namespace larkway::standin {

using test::Fd;
using test::HostPort;
namespace socks5 = test::socks5;

namespace {

constexpr double DIAL_TIMEOUT_S = 10.0;
constexpr double HANDSHAKE_TIMEOUT_S = 30.0;
constexpr int MAX_CHAIN = 16;  // groups and endpoints nested deeper than this are a loop

// ---- addresses and prefixes ----

struct IpAddr {
    int family = 0;  // AF_INET or AF_INET6
    uint8_t bytes[16] = {};
};

std::optional<IpAddr> parse_ip(const std::string& text) {
    IpAddr a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

struct Prefix {
    IpAddr addr;
    int bits = 0;
    bool contains(const IpAddr& ip) const {
        if (ip.family != addr.family) return false;
        for (int i = 0; i < bits; ++i) {
            int byte = i / 8, bit = 7 - i % 8;
            if (((ip.bytes[byte] >> bit) & 1) != ((addr.bytes[byte] >> bit) & 1)) return false;
        }
        return true;
    }
};

std::optional<Prefix> parse_prefix(const std::string& text) {
    auto slash = text.find('/');
    auto ip = parse_ip(text.substr(0, slash));
    if (!ip) return std::nullopt;
    int max = ip->family == AF_INET ? 32 : 128;
    int bits = max;
    if (slash != std::string::npos) {
        try {
            bits = std::stoi(text.substr(slash + 1));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (bits < 0 || bits > max) return std::nullopt;
    }
    return Prefix{*ip, bits};
}

// The engine counts every non-public address as private, loopback included.
bool is_private(const IpAddr& ip) {
    static const std::vector<Prefix> ranges = [] {
        std::vector<Prefix> out;
        for (const char* t :
             {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
              "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7", "fe80::/10"})
            out.push_back(*parse_prefix(t));
        return out;
    }();
    for (const auto& r : ranges)
        if (r.contains(ip)) return true;
    return false;
}

// ---- the engine's own log file (log.output) ----

class EngineLog {
  public:
    void open(const Json& log_block) {
        if (!log_block.is_object() || log_block.value("disabled", false)) return;
        std::string path = log_block.value("output", std::string());
        if (path.empty()) return;
        file_ = std::fopen(path.c_str(), "a");
        timestamp_ = log_block.value("timestamp", false);
    }
    void warn(const std::string& text) {
        if (!file_) return;
        std::lock_guard lock(mutex_);
        if (timestamp_) {
            char stamp[64];
            std::time_t now = std::time(nullptr);
            std::tm tm{};
            localtime_r(&now, &tm);
            std::strftime(stamp, sizeof stamp, "%z %Y-%m-%d %H:%M:%S ", &tm);
            std::fputs(stamp, file_);
        }
        std::fprintf(file_, "WARN %s\n", text.c_str());
        std::fflush(file_);
    }

  private:
    std::FILE* file_ = nullptr;
    bool timestamp_ = false;
    std::mutex mutex_;
};

// ---- outbounds and routing ----

struct Outbound {
    enum Kind { Direct, Block, Dns, Group, Node, Endpoint } kind = Direct;
    std::string tag;
    std::string type;
    HostPort server;                   // Node
    std::vector<std::string> members;  // Group
    std::string detour;                // Endpoint: a further hop through this outbound
    std::optional<HostPort> peer;      // Endpoint: its first peer
    // Group: index of the member in use; the first member until probing picks another.
    std::shared_ptr<std::atomic<int>> selected = std::make_shared<std::atomic<int>>(0);
    // urltest: what is probed, how often, and how much faster another member must be.
    bool urltest = false;
    std::string url;
    double interval_s = 180.0;
    double tolerance_ms = 50.0;
};

// "3m", "30s", "1h", "500ms" as seconds; the fallback when the text is none of these.
double duration_seconds(const std::string& text, double fallback) {
    size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    if (digits == 0) return fallback;
    double value = std::atof(text.substr(0, digits).c_str());
    std::string unit = text.substr(digits);
    if (unit == "ms") return value / 1000.0;
    if (unit == "s") return value;
    if (unit == "m") return value * 60.0;
    if (unit == "h") return value * 3600.0;
    return fallback;
}

struct Rule {
    std::set<std::string> inbound;
    std::set<unsigned> port;
    std::vector<Prefix> ip_cidr;
    std::optional<bool> ip_is_private;
    std::set<std::string> domain;
    std::vector<std::string> domain_suffix;
    std::string network;
    bool never = false;  // a condition this engine cannot see (sniffed protocols and the like)
    std::string action;
    std::string outbound;
};

struct Decision {
    enum Kind { Reject, Direct, Node } kind = Reject;
    std::string tag;  // the outbound that carries the traffic in the end
    HostPort server;  // Node
    // A second hop: the WireGuard peer, reached through the node, from which the traffic
    // leaves (modelled as a SOCKS5 server like the nodes, so it has an exit of its own).
    std::optional<HostPort> via;
};

template <typename F>
void for_each_item(const Json& value, F f) {
    if (value.is_array()) {
        for (const auto& v : value) f(v);
    } else if (!value.is_null()) {
        f(value);
    }
}

Rule parse_rule(const Json& j) {
    Rule r;
    r.action = j.value("action", std::string("route"));
    r.outbound = j.value("outbound", std::string());
    for (const auto& [key, value] : j.items()) {
        if (key == "action" || key == "outbound" || key == "method" || key == "no_drop" ||
            key == "sniffer" || key == "timeout")
            continue;
        if (key == "inbound") {
            for_each_item(value, [&](const Json& v) {
                if (v.is_string()) r.inbound.insert(v.get<std::string>());
            });
        } else if (key == "port") {
            for_each_item(value, [&](const Json& v) {
                if (v.is_number_unsigned()) r.port.insert(v.get<unsigned>());
            });
        } else if (key == "ip_cidr") {
            for_each_item(value, [&](const Json& v) {
                if (!v.is_string()) return;
                if (auto p = parse_prefix(v.get<std::string>())) r.ip_cidr.push_back(*p);
            });
            if (r.ip_cidr.empty()) r.never = true;
        } else if (key == "ip_is_private") {
            r.ip_is_private = value.is_boolean() && value.get<bool>();
        } else if (key == "domain") {
            for_each_item(value, [&](const Json& v) {
                if (v.is_string()) r.domain.insert(v.get<std::string>());
            });
        } else if (key == "domain_suffix") {
            for_each_item(value, [&](const Json& v) {
                if (v.is_string()) r.domain_suffix.push_back(v.get<std::string>());
            });
        } else if (key == "network") {
            r.network = value.is_string() ? value.get<std::string>() : "";
        } else {
            r.never = true;  // protocol, rule_set, clash_mode ...: nothing here sniffs
        }
    }
    return r;
}

bool rule_matches(const Rule& r, const std::string& inbound, const HostPort& dst,
                  const std::string& network) {
    if (r.never) return false;
    if (!r.inbound.empty() && !r.inbound.count(inbound)) return false;
    if (!r.port.empty() && !r.port.count(dst.port)) return false;
    if (!r.network.empty() && r.network != network) return false;
    auto ip = parse_ip(dst.host);
    if (r.ip_is_private && (!ip || is_private(*ip) != *r.ip_is_private)) return false;
    // Destination addresses and domains together form one "any of" condition.
    bool has_dest = !r.ip_cidr.empty() || !r.domain.empty() || !r.domain_suffix.empty();
    if (has_dest) {
        bool hit = false;
        if (ip)
            for (const auto& p : r.ip_cidr) hit |= p.contains(*ip);
        if (!ip) {
            hit |= r.domain.count(dst.host) > 0;
            for (const auto& s : r.domain_suffix)
                hit |= dst.host.size() >= s.size() &&
                       dst.host.compare(dst.host.size() - s.size(), s.size(), s) == 0;
        }
        if (!hit) return false;
    }
    return true;
}

struct Inbound {
    std::string tag;
    std::string listen;
    uint16_t port = 0;
    Fd listener;
};

class Engine {
  public:
    explicit Engine(const Json& doc) {
        log_.open(doc.value("log", Json()));
        const Json outbounds = doc.value("outbounds", Json::array());
        for (size_t i = 0; i < outbounds.size(); ++i) {
            const Json& j = outbounds[i];
            Outbound ob;
            ob.type = j.value("type", std::string());
            ob.tag = j.value("tag", std::to_string(i));
            if (ob.type == "direct")
                ob.kind = Outbound::Direct;
            else if (ob.type == "block")
                ob.kind = Outbound::Block;
            else if (ob.type == "dns")
                ob.kind = Outbound::Dns;
            else if (ob.type == "urltest" || ob.type == "selector") {
                ob.kind = Outbound::Group;
                for (const auto& m : j["outbounds"]) ob.members.push_back(m.get<std::string>());
                if (ob.type == "urltest") {
                    ob.urltest = true;
                    ob.url = j.value("url", std::string("http://www.gstatic.com/generate_204"));
                    ob.interval_s = duration_seconds(j.value("interval", std::string("3m")), 180);
                    ob.tolerance_ms = j.value("tolerance", 50.0);
                }
                if (ob.type == "selector" && j.contains("default")) {
                    std::string def = j.value("default", std::string());
                    for (size_t k = 0; k < ob.members.size(); ++k)
                        if (ob.members[k] == def) ob.selected->store(static_cast<int>(k));
                }
            } else {
                ob.kind = Outbound::Node;
                ob.server.host = j.value("server", std::string());
                ob.server.port = j.value("server_port", uint16_t{0});
            }
            if (first_tag_.empty()) first_tag_ = ob.tag;
            outbounds_[ob.tag] = ob;
        }
        for (const auto& j : doc.value("endpoints", Json::array())) {
            Outbound ob;
            ob.kind = Outbound::Endpoint;
            ob.type = j.value("type", std::string());
            ob.tag = j.value("tag", std::string());
            ob.detour = j.value("detour", std::string());
            const Json peers = j.value("peers", Json::array());
            if (peers.is_array() && !peers.empty() && peers[0].is_object()) {
                std::string host = peers[0].value("address", std::string());
                auto port = peers[0].value("port", 0);
                if (!host.empty() && port > 0 && port < 65536)
                    ob.peer = HostPort{host, static_cast<uint16_t>(port)};
            }
            outbounds_[ob.tag] = ob;
        }
        const Json route = doc.value("route", Json::object());
        for (const auto& j : route.value("rules", Json::array())) rules_.push_back(parse_rule(j));
        final_ = route.value("final", std::string());
        if (final_.empty()) final_ = first_tag_;
        for (const auto& j : doc.value("inbounds", Json::array())) {
            std::string type = j.value("type", std::string());
            if (type != "mixed" && type != "socks" && type != "http") {
                event("skip inbound type=" + type + " tag=" + j.value("tag", std::string()));
                continue;
            }
            Inbound in;
            in.tag = j.value("tag", std::string());
            in.listen = j.value("listen", std::string("127.0.0.1"));
            if (!parse_ip(in.listen) || parse_ip(in.listen)->family != AF_INET)
                in.listen = "127.0.0.1";
            in.port = j.value("listen_port", uint16_t{0});
            inbounds_.push_back(std::move(in));
        }
    }

    // Opens every port; the engine's complaint when one cannot be bound.
    std::optional<std::string> listen() {
        for (auto& in : inbounds_) {
            try {
                in.listener = test::listen_tcp(in.listen, in.port);
            } catch (const std::exception& e) {
                return "start service: start inbound/mixed[" + in.tag + "]: listen tcp " +
                       in.listen + ":" + std::to_string(in.port) + ": " + e.what();
            }
        }
        return std::nullopt;
    }

    [[noreturn]] void serve() {
        std::vector<pollfd> fds;
        for (const auto& in : inbounds_) fds.push_back({in.listener.get(), POLLIN, 0});
        if (fds.empty()) {
            for (;;) pause();
        }
        for (;;) {
            int r = ::poll(fds.data(), fds.size(), -1);
            if (r < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    // Out of descriptors: give the relays a moment to finish.
                    if (errno == EMFILE || errno == ENFILE)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                const Inbound* in = &inbounds_[i];
                try {
                    test::spawn_detached([this, fd, in] { handle(Fd(fd), *in); });
                } catch (const std::exception&) {
                    ::close(fd);
                }
            }
        }
    }

    // Every urltest group probes its members at once and then every interval, and routes
    // through the fastest live one, keeping the current one while it is within the tolerance
    // of the fastest: a pool with dead members still carries traffic.
    void start_probes() {
        for (auto& [tag, ob] : outbounds_) {
            if (!ob.urltest || ob.members.empty()) continue;
            Outbound group = ob;
            test::spawn_detached([this, group] {
                for (;;) {
                    probe_group(group);
                    std::this_thread::sleep_for(std::chrono::duration<double>(group.interval_s));
                }
            });
        }
    }

  private:
    // Milliseconds of one GET of the group's URL through a member; nothing when it fails.
    std::optional<double> probe(const std::string& member, const std::string& url) {
        constexpr std::string_view HTTP = "http://";
        if (url.rfind(HTTP, 0) != 0) return std::nullopt;
        std::string rest = url.substr(HTTP.size());
        size_t slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
        auto dst = test::parse_host_port(
            authority.find(':') == std::string::npos ? authority + ":80" : authority);
        if (!dst) return std::nullopt;
        auto start = std::chrono::steady_clock::now();
        Decision d = resolve(member);
        if (d.kind != Decision::Node) return std::nullopt;
        Dialed up = dial(d, *dst);
        if (!up.fd) return std::nullopt;
        std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
        if (::send(up.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return std::nullopt;
        if (!test::wait_readable(up.fd.get(), 5.0)) return std::nullopt;
        char head[16] = {};
        ssize_t n = ::recv(up.fd.get(), head, sizeof head - 1, 0);
        std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
        if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return std::nullopt;
        int status = std::atoi(line.substr(9, 3).c_str());
        if (status != 204 && status != 200) return std::nullopt;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    }

    void probe_group(const Outbound& group) {
        std::vector<std::optional<double>> times(group.members.size());
        std::vector<std::thread> probes;
        for (size_t i = 0; i < group.members.size(); ++i)
            probes.emplace_back([&, i] { times[i] = probe(group.members[i], group.url); });
        for (auto& t : probes) t.join();
        int best = -1;
        for (size_t i = 0; i < times.size(); ++i)
            if (times[i] && (best < 0 || *times[i] < *times[static_cast<size_t>(best)]))
                best = static_cast<int>(i);
        if (best < 0) {
            event("urltest " + group.tag + ": no member answered");
            return;
        }
        int current = group.selected->load();
        auto& now = times[static_cast<size_t>(current)];
        if (now && *now <= *times[static_cast<size_t>(best)] + group.tolerance_ms) return;
        group.selected->store(best);
        event("urltest " + group.tag + ": using " + group.members[static_cast<size_t>(best)]);
    }

    Decision route(const std::string& inbound, const HostPort& dst, const std::string& network) {
        for (const auto& r : rules_) {
            if (!rule_matches(r, inbound, dst, network)) continue;
            if (r.action == "reject" || r.action == "hijack-dns") return Decision{};
            if (r.action == "route") return resolve(r.outbound);
            // sniff, resolve, route-options: note and keep matching
        }
        return resolve(final_);
    }

    Decision resolve(std::string tag) {
        std::optional<HostPort> via;
        for (int depth = 0; depth < MAX_CHAIN; ++depth) {
            auto it = outbounds_.find(tag);
            if (it == outbounds_.end()) return Decision{Decision::Reject, tag, {}, {}};
            const Outbound& ob = it->second;
            switch (ob.kind) {
                case Outbound::Direct:
                    return Decision{Decision::Direct, tag, {}, {}};
                case Outbound::Block:
                case Outbound::Dns:
                    return Decision{Decision::Reject, tag, {}, {}};
                case Outbound::Node:
                    return Decision{Decision::Node, tag, ob.server, via};
                case Outbound::Group: {
                    if (ob.members.empty()) return Decision{Decision::Reject, tag, {}, {}};
                    size_t k = static_cast<size_t>(ob.selected->load());
                    tag = ob.members[k < ob.members.size() ? k : 0];
                    break;
                }
                case Outbound::Endpoint:
                    // The tunnel to the second server runs through its detour.
                    if (!via) via = ob.peer;
                    tag = ob.detour.empty() ? first_tag_ : ob.detour;
                    break;
            }
        }
        return Decision{Decision::Reject, tag, {}, {}};
    }

    struct Dialed {
        Fd fd;
        uint8_t code = socks5::REP_OK;
        std::string error;
    };

    Dialed dial(const Decision& d, const HostPort& dst) {
        Dialed out;
        if (d.kind == Decision::Reject) {
            out.code = socks5::REP_NOT_ALLOWED;
            out.error = "rejected";
            return out;
        }
        if (d.kind == Decision::Direct) {
            out.fd = test::connect_tcp(dst.host, dst.port, DIAL_TIMEOUT_S, "", &out.error);
            if (!out.fd)
                out.code =
                    out.error == "resolve" ? socks5::REP_HOST_UNREACHABLE : socks5::REP_REFUSED;
            return out;
        }
        Fd fd = test::connect_tcp(d.server.host, d.server.port, DIAL_TIMEOUT_S, "", &out.error);
        if (!fd) {
            out.code = socks5::REP_HOST_UNREACHABLE;
            out.error = "dial " + d.server.text() + ": " + out.error;
            return out;
        }
        // Through the node to the second hop's server first, when there is one.
        if (d.via) {
            int code = socks5::client_connect(fd.get(), *d.via, DIAL_TIMEOUT_S);
            if (code != socks5::REP_OK) {
                out.code = socks5::REP_HOST_UNREACHABLE;
                out.error = "second hop " + d.via->text() + " via " + d.server.text() +
                            " answered " + std::to_string(code);
                return out;
            }
        }
        int code = socks5::client_connect(fd.get(), dst, DIAL_TIMEOUT_S);
        if (code != socks5::REP_OK) {
            out.code =
                code == socks5::PROTOCOL_ERROR ? socks5::REP_FAILURE : static_cast<uint8_t>(code);
            out.error = "node " + d.server.text() + " answered " + std::to_string(code);
            return out;
        }
        out.fd = std::move(fd);
        return out;
    }

    void note(const std::string& proto, const Inbound& in, const Decision& d, const HostPort& dst,
              const std::string& result) {
        std::string outcome = d.kind == Decision::Reject ? "reject" : d.tag;
        event(proto + " inbound=" + in.tag + " outbound=" + outcome + " dst=" + dst.text() +
              " result=" + result);
        if (result != "ok")
            log_.warn("inbound/mixed[" + in.tag + "]: " + proto + " to " + dst.text() + " via " +
                      outcome + ": " + result);
    }

    void handle(Fd client, const Inbound& in) {
        if (!test::wait_readable(client.get(), HANDSHAKE_TIMEOUT_S)) return;
        uint8_t first = 0;
        if (::recv(client.get(), &first, 1, MSG_PEEK) != 1) return;
        if (first == 5)
            serve_socks(client.get(), in);
        else
            serve_http(client.get(), in);
    }

    void serve_socks(int fd, const Inbound& in) {
        auto req = socks5::accept_request(fd, HANDSHAKE_TIMEOUT_S);
        if (!req) return;
        if (req->cmd == socks5::CMD_UDP_ASSOCIATE) {
            serve_udp(fd, in);
            return;
        }
        if (req->cmd != socks5::CMD_CONNECT) {
            socks5::send_reply(fd, socks5::REP_CMD_UNSUPPORTED);
            return;
        }
        Decision d = route(in.tag, req->dst, "tcp");
        Dialed up = dial(d, req->dst);
        note("socks", in, d, req->dst, up.fd ? "ok" : up.error);
        if (!up.fd) {
            socks5::send_reply(fd, up.code);
            return;
        }
        sockaddr_in bound = test::local_address(up.fd.get());
        if (socks5::send_reply(fd, socks5::REP_OK, &bound)) test::pump(fd, up.fd.get());
    }

    void serve_http(int fd, const Inbound& in) {
        std::string head, rest;
        if (!test::read_http_head(fd, head, rest, HANDSHAKE_TIMEOUT_S)) return;
        auto line_end = head.find("\r\n");
        auto line = test::parse_request_line(head.substr(0, line_end));
        if (!line) {
            test::write_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string& method = line->method;
        const std::string& target = line->target;
        const std::string& version = line->version;

        if (method == "CONNECT") {
            auto dst = test::parse_host_port(target);
            if (!dst) {
                test::write_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
                return;
            }
            Decision d = route(in.tag, *dst, "tcp");
            Dialed up = dial(d, *dst);
            note("connect", in, d, *dst, up.fd ? "ok" : up.error);
            if (!up.fd) {
                if (d.kind != Decision::Reject)
                    test::write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
                return;
            }
            if (!test::write_all(fd, version + " 200 Connection established\r\n\r\n")) return;
            if (!rest.empty() && !test::write_all(up.fd.get(), rest)) return;
            test::pump(fd, up.fd.get());
            return;
        }

        // A plain request names its absolute URL; the origin gets the path alone.
        const std::string scheme = "http://";
        if (target.compare(0, scheme.size(), scheme) != 0) {
            test::write_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
            return;
        }
        std::string after = target.substr(scheme.size());
        auto slash = after.find('/');
        std::string authority = after.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : after.substr(slash);
        auto dst = test::parse_host_port(authority);
        if (!dst) dst = HostPort{authority, 80};
        if (dst->host.size() >= 2 && dst->host.front() == '[')
            dst->host = dst->host.substr(1, dst->host.size() - 2);
        Decision d = route(in.tag, *dst, "tcp");
        Dialed up = dial(d, *dst);
        note("http", in, d, *dst, up.fd ? "ok" : up.error);
        if (!up.fd) {
            if (d.kind != Decision::Reject)
                test::write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
            return;
        }
        // One request per proxy connection: the origin is asked to close after answering, so
        // a client that reuses the connection for another host starts afresh.
        std::string out = method + " " + path + " " + version + "\r\n";
        size_t pos = line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            std::string header = head.substr(pos, end - pos);
            pos = end + 2;
            if (header.empty()) break;
            std::string name = header.substr(0, header.find(':'));
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "proxy-connection" || name == "proxy-authorization" ||
                name == "connection" || name == "keep-alive")
                continue;
            out += header + "\r\n";
        }
        out += "Connection: close\r\n\r\n";
        if (!test::write_all(up.fd.get(), out)) return;
        if (!rest.empty() && !test::write_all(up.fd.get(), rest)) return;
        test::pump(fd, up.fd.get());
    }

    // One association: datagrams from the client go out per route, directly or through a
    // UDP association of their own at each node; answers come back with a SOCKS header.
    void serve_udp(int ctl, const Inbound& in) {
        Fd relay;
        try {
            relay = test::bind_udp(in.listen);
        } catch (const std::exception&) {
            socks5::send_reply(ctl, socks5::REP_FAILURE);
            return;
        }
        sockaddr_in bound = test::local_address(relay.get());
        if (!socks5::send_reply(ctl, socks5::REP_OK, &bound)) return;
        event("udp-associate inbound=" + in.tag + " relay=" + in.listen + ":" +
              std::to_string(test::address_port(bound)));

        test::UdpAssociation assoc(std::move(relay));
        std::map<std::string, NodeAssoc> nodes;
        Fd direct;

        for (;;) {
            std::vector<pollfd> p = {{ctl, POLLIN, 0}, {assoc.relay_fd(), POLLIN, 0}};
            if (direct) p.push_back({direct.get(), POLLIN, 0});
            std::vector<std::string> order;
            for (auto& [tag, a] : nodes) {
                if (a.failed) continue;
                p.push_back({a.udp.get(), POLLIN, 0});
                p.push_back({a.ctl.get(), POLLIN, 0});
                order.push_back(tag);
            }
            int r = ::poll(p.data(), p.size(), -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;
            if (test::control_ended(ctl, p[0].revents)) return;
            if (p[1].revents & POLLIN) {
                if (auto dg = assoc.receive()) {
                    const HostPort& dst = dg->dst;
                    Decision d = route(in.tag, dst, "udp");
                    std::string result = "ok";
                    if (d.kind == Decision::Reject) {
                        result = "rejected";
                    } else if (d.kind == Decision::Direct) {
                        if (!direct) direct = test::bind_udp("0.0.0.0");
                        if (auto target = test::resolve_v4(dst.host, dst.port))
                            ::sendto(direct.get(), dg->payload, dg->payload_size, 0,
                                     reinterpret_cast<sockaddr*>(&*target), sizeof *target);
                        else
                            result = "resolve";
                    } else {
                        auto it = nodes.find(d.tag);
                        if (it == nodes.end()) it = nodes.emplace(d.tag, associate(d)).first;
                        if (it->second.failed)
                            result = "node " + d.server.text() + " refused UDP";
                        else
                            ::send(it->second.udp.get(), dg->packet, dg->packet_size, 0);
                    }
                    note("udp", in, d, dst, result);
                }
            }
            size_t k = 2;
            if (direct) {
                if (p[k].revents & POLLIN) assoc.answer_from(direct.get());
                ++k;
            }
            for (const auto& tag : order) {
                NodeAssoc& a = nodes[tag];
                // The node's answer already carries the SOCKS header the client expects.
                if (p[k].revents & POLLIN) assoc.forward_from(a.udp.get());
                if (test::control_ended(a.ctl.get(), p[k + 1].revents)) a.failed = true;
                k += 2;
            }
        }
    }

    struct NodeAssoc {
        Fd ctl, udp;
        bool failed = false;
    };

    // A UDP association at a node; marked failed when the node does not give one.
    NodeAssoc associate(const Decision& d) {
        NodeAssoc a;
        a.failed = true;
        a.ctl = test::connect_tcp(d.server.host, d.server.port, DIAL_TIMEOUT_S);
        if (!a.ctl) return a;
        sockaddr_in relay{};
        if (socks5::client_udp_associate(a.ctl.get(), DIAL_TIMEOUT_S, d.server.host, &relay) !=
            socks5::REP_OK)
            return a;
        try {
            a.udp = test::bind_udp("0.0.0.0");
        } catch (const std::exception&) {
            return a;
        }
        if (::connect(a.udp.get(), reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0)
            return a;
        a.failed = false;
        return a;
    }

    std::map<std::string, Outbound> outbounds_;
    std::string first_tag_;
    std::vector<Rule> rules_;
    std::string final_;
    std::vector<Inbound> inbounds_;
    EngineLog log_;
};

void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int run_document(const Json& doc) {
    raise_descriptor_limit();
    auto engine = std::make_unique<Engine>(doc);
    if (const char* delay = std::getenv("FAKE_SINGBOX_STARTUP_DELAY")) {
        double seconds = std::atof(delay);
        if (seconds > 0)
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
    }
    if (auto fault = engine->listen()) {
        std::cerr << "FATAL[0000] " << *fault << "\n";
        event("run failed: " + *fault);
        return 1;
    }
    event("run listening");
    engine->start_probes();
    engine->serve();
}

}  // namespace larkway::standin
