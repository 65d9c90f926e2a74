#include "real_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app_setup.h"
#include "core/files.h"
#include "dns_wire.h"
#include "sources/parsers.h"
#include "sources/parsers_text.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::test {

namespace fs = std::filesystem;

namespace {

// The names the servers' certificate holds and the links ask for.
constexpr const char* NODE_SNI = "nodes.sim.test";
constexpr const char* COVER_SNI = "cover.sim.test";
constexpr const char* UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* PASSWORD = "rw-secret-7f3a";
constexpr const char* OBFS_PASSWORD = "rw-obfs-19c2";
constexpr const char* REALITY_SHORT_ID = "a1b2c3d4";
constexpr const char* WS_PATH = "/rw-ws";
constexpr const char* OBFS_HOST = "cdn.sim.test";

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return out;
}

struct KeyPair {
    std::string private_key, public_key;
};

// An X25519 key pair: REALITY's in base64url without padding, as the engine writes them;
// WireGuard's in standard base64.
KeyPair x25519_keys(bool url) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("X25519 key generation failed");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    std::string priv(32, '\0'), pub(32, '\0');
    size_t priv_len = priv.size(), pub_len = pub.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()),
                                     &priv_len) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                    &pub_len) != 1)
        throw std::runtime_error("X25519 key export failed");
    if (url) return {sources::b64encode(priv, true, false), sources::b64encode(pub, true, false)};
    return {sources::b64encode(priv), sources::b64encode(pub)};
}

bool is_udp(RealProtocol p) {
    return p == RealProtocol::hysteria2 || p == RealProtocol::hysteria2_salamander;
}

std::string percent(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Json tls_server(const fs::path& cert, const fs::path& key, bool h3 = false) {
    Json tls{{"enabled", true},
             {"server_name", NODE_SNI},
             {"certificate_path", cert.string()},
             {"key_path", key.string()}};
    if (h3) tls["alpn"] = Json::array({"h3"});
    return tls;
}

struct Credentials {
    std::string ss2022_key;  // base64 of 16 random bytes
    KeyPair reality;
};

Json inbound(RealProtocol p, const std::string& tag, const std::string& address, uint16_t port,
             const fs::path& cert, const fs::path& key, uint16_t cover_port, const Credentials& c) {
    Json in{{"tag", tag}, {"listen", address}, {"listen_port", port}};
    Json ws{{"type", "ws"}, {"path", WS_PATH}};
    switch (p) {
        case RealProtocol::trojan_tls:
            in["type"] = "trojan";
            in["users"] = Json::array({{{"password", PASSWORD}}});
            in["tls"] = tls_server(cert, key);
            break;
        case RealProtocol::vless_reality_vision:
            in["type"] = "vless";
            in["users"] = Json::array({{{"uuid", UUID}, {"flow", "xtls-rprx-vision"}}});
            in["tls"] = {{"enabled", true},
                         {"server_name", COVER_SNI},
                         {"reality",
                          {{"enabled", true},
                           {"handshake", {{"server", "127.0.0.1"}, {"server_port", cover_port}}},
                           {"private_key", c.reality.private_key},
                           {"short_id", Json::array({REALITY_SHORT_ID})}}}};
            break;
        case RealProtocol::vless_ws_tls:
            in["type"] = "vless";
            in["users"] = Json::array({{{"uuid", UUID}}});
            in["tls"] = tls_server(cert, key);
            in["transport"] = ws;
            break;
        case RealProtocol::vmess_ws_tls:
            in["type"] = "vmess";
            in["users"] = Json::array({{{"uuid", UUID}, {"alterId", 0}}});
            in["tls"] = tls_server(cert, key);
            in["transport"] = ws;
            break;
        case RealProtocol::shadowsocks_2022:
            in["type"] = "shadowsocks";
            in["method"] = "2022-blake3-aes-128-gcm";
            in["password"] = c.ss2022_key;
            break;
        case RealProtocol::shadowsocks_aead:
            in["type"] = "shadowsocks";
            in["method"] = "chacha20-ietf-poly1305";
            in["password"] = PASSWORD;
            break;
        case RealProtocol::shadowsocks_obfs:
            in["type"] = "shadowsocks";
            in["method"] = "aes-256-gcm";
            in["password"] = PASSWORD;
            break;
        case RealProtocol::hysteria2:
        case RealProtocol::hysteria2_salamander:
            in["type"] = "hysteria2";
            in["users"] = Json::array({{{"password", PASSWORD}}});
            in["tls"] = tls_server(cert, key, true);
            if (p == RealProtocol::hysteria2_salamander)
                in["obfs"] = {{"type", "salamander"}, {"password", OBFS_PASSWORD}};
            break;
    }
    return in;
}

std::string share_link(RealProtocol p, const std::string& address, uint16_t port,
                       const std::string& name, const Credentials& c) {
    const std::string at = address + ":" + std::to_string(port);
    const std::string label = "#" + percent(name);
    const std::string tls = std::string("security=tls&sni=") + NODE_SNI;
    const std::string ws = std::string("type=ws&host=") + NODE_SNI + "&path=" + percent(WS_PATH);
    switch (p) {
        case RealProtocol::trojan_tls:
            return std::string("trojan://") + PASSWORD + "@" + at + "?" + tls + "&type=tcp" + label;
        case RealProtocol::vless_reality_vision:
            return std::string("vless://") + UUID + "@" + at +
                   "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=" + COVER_SNI +
                   "&fp=chrome&pbk=" + c.reality.public_key + "&sid=" + REALITY_SHORT_ID +
                   "&type=tcp" + label;
        case RealProtocol::vless_ws_tls:
            return std::string("vless://") + UUID + "@" + at + "?encryption=none&" + tls + "&" +
                   ws + label;
        case RealProtocol::vmess_ws_tls: {
            Json doc{{"v", "2"},        {"ps", name},
                     {"add", address},  {"port", std::to_string(port)},
                     {"id", UUID},      {"aid", "0"},
                     {"scy", "auto"},   {"net", "ws"},
                     {"type", "none"},  {"host", NODE_SNI},
                     {"path", WS_PATH}, {"tls", "tls"},
                     {"sni", NODE_SNI}};
            return "vmess://" + sources::b64encode(doc.dump());
        }
        // The SIP002 user part in base64: the form every reader takes.
        case RealProtocol::shadowsocks_2022:
            return "ss://" +
                   sources::b64encode("2022-blake3-aes-128-gcm:" + c.ss2022_key, true, false) +
                   "@" + at + label;
        case RealProtocol::shadowsocks_aead:
            return "ss://" +
                   sources::b64encode(std::string("chacha20-ietf-poly1305:") + PASSWORD, true,
                                      false) +
                   "@" + at + label;
        // SIP002 with the plugin and its options, percent-encoded as clients write them.
        case RealProtocol::shadowsocks_obfs:
            return "ss://" +
                   sources::b64encode(std::string("aes-256-gcm:") + PASSWORD, true, false) + "@" +
                   at + "/?plugin=" +
                   percent(std::string("obfs-local;obfs=http;obfs-host=") + OBFS_HOST) + label;
        case RealProtocol::hysteria2:
            return std::string("hysteria2://") + PASSWORD + "@" + at + "?sni=" + NODE_SNI + label;
        case RealProtocol::hysteria2_salamander:
            return std::string("hysteria2://") + PASSWORD + "@" + at + "?sni=" + NODE_SNI +
                   "&obfs=salamander&obfs-password=" + OBFS_PASSWORD + label;
    }
    return {};
}

// A TCP socket bound to addr:port that never listens: connections to it are refused.
Fd bound_tcp(const std::string& address, uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (fd.get() < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port));
    return fd;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Starts the engine on `config`, waiting for its "started" line in `log`; null with the
// engine's own words in `why` when it ends first or does not start in time.
std::unique_ptr<ChildProcess> run_engine(const std::string& engine, const fs::path& config,
                                         const fs::path& log, double timeout_s, std::string& why) {
    std::error_code ec;
    fs::remove(log, ec);
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{engine, "run", "-c", config.string()});
    bool started = wait_until(
        [&] {
            return !child->running() ||
                   read_text(log).find("sing-box started") != std::string::npos;
        },
        timeout_s);
    if (started && child->running()) return child;
    why =
        std::string(started ? "" : "(not started in time) ") + child->error_text() + read_text(log);
    return nullptr;
}

}  // namespace

const char* protocol_name(RealProtocol p) {
    switch (p) {
        case RealProtocol::trojan_tls:
            return "trojan+tls";
        case RealProtocol::vless_reality_vision:
            return "vless+reality+vision";
        case RealProtocol::vless_ws_tls:
            return "vless+ws+tls";
        case RealProtocol::vmess_ws_tls:
            return "vmess+ws+tls";
        case RealProtocol::shadowsocks_2022:
            return "ss-2022";
        case RealProtocol::shadowsocks_aead:
            return "ss-aead";
        case RealProtocol::shadowsocks_obfs:
            return "ss+obfs";
        case RealProtocol::hysteria2:
            return "hysteria2";
        case RealProtocol::hysteria2_salamander:
            return "hysteria2+salamander";
    }
    return "?";
}

std::vector<RealProtocol> all_real_protocols() {
    return {RealProtocol::trojan_tls,          RealProtocol::vless_reality_vision,
            RealProtocol::vless_ws_tls,        RealProtocol::vmess_ws_tls,
            RealProtocol::shadowsocks_2022,    RealProtocol::shadowsocks_aead,
            RealProtocol::shadowsocks_obfs,    RealProtocol::hysteria2,
            RealProtocol::hysteria2_salamander};
}

RealWorld::RealWorld(RealWorldOptions options) : specs_(options.nodes) {
    SimInternetOptions sim;
    sim.install = options.install;
    for (const auto& spec : specs_) {
        SimNodeSpec node = spec.node;
        // The far side of a node made dead still relays: the world leaves no inbound instead.
        if (node.behaviour == NodeBehaviour::dead) node.behaviour = NodeBehaviour::alive;
        sim.nodes.push_back(node);
    }
    // The hop's exit is the node after the world's own.
    if (options.wireguard_peer) sim.nodes.push_back(options.hop_exit);
    net_ = std::make_unique<SimInternet>(sim);
    for (size_t i = 0; i < specs_.size(); ++i)
        if (specs_[i].node.behaviour == NodeBehaviour::dead)
            net_->node(i).set_behaviour(NodeBehaviour::dead);

    dir_ = make_temp_dir("larkway-world");
    fs::path ca = net_->ca().write_bundle(dir_);
    // Go reads the roots from here: the application's engines trust the servers below.
    cert_env_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca.string());
    ServerCert cert = net_->ca().issue({NODE_SNI, COVER_SNI, "127.0.0.1", "localhost"});
    files::write_atomic(dir_ / "server.crt", cert.cert_pem, 0644);
    files::write_atomic(dir_ / "server.key", cert.key_pem, 0600);
    HttpServerOptions cover;
    cover.tls = true;
    cover.cert = cert;
    cover_ = std::make_unique<HttpServer>(cover);
    cover_->route("/", HttpReply::text("<html>cover</html>"));

    engine_ = options.engine.empty() ? LARKWAY_REAL_ENGINE_PATH : options.engine;
    start_timeout_s_ = options.start_timeout_s;
    start_server(engine_, options.start_timeout_s);
    if (options.wireguard_peer) {
        make_hop();
        if (!options.hop_later) start_hop();
    }
}

// ---- the second hop's peer ----

void RealWorld::make_hop() {
    hop_exit_ = specs_.size();
    KeyPair server = x25519_keys(false), client = x25519_keys(false);
    hop_server_key_ = server.private_key;
    hop_server_public_ = server.public_key;
    hop_client_key_ = client.private_key;
    hop_client_public_ = client.public_key;
    {
        Fd probe = bind_udp("0.0.0.0", 0);
        hop_port_ = local_port(probe.get());
    }
    // The hop's DNS: every name of the world's domain is the world's inner address.
    hop_dns_ = std::make_unique<HttpServer>(
        HttpServerOptions{.tls = true, .cert = net_->ca().issue({HOP_DNS})});
    hop_dns_->route("/dns-query", [this](const HttpRequest& r) {
        const std::string& query = r.body;  // the engine posts its queries
        if (r.method != "POST") return HttpReply::status_only(400);
        const std::string name = dns_queried_name(query);
        {
            std::lock_guard lock(hop_mutex_);
            hop_names_.push_back(name);
        }
        const std::string suffix = std::string(".") + HOP_DOMAIN;
        const bool ours = name.size() > suffix.size() && name.ends_with(suffix);
        HttpReply reply;
        reply.headers = {{"Content-Type", "application/dns-message"}};
        reply.body = dns_answer(query, ours ? HOP_WORLD : "");
        return reply;
    });
}

void RealWorld::start_hop() {
    if (!hop_dns_) throw std::runtime_error("the world has no WireGuard peer");
    if (hop_running()) return;
    SimNode& exit = net_->node(hop_exit_);
    Json endpoint{{"type", "wireguard"},
                  {"tag", "hop"},
                  {"mtu", 1280},
                  {"address", Json::array({"10.66.0.1/24"})},
                  {"private_key", hop_server_key_},
                  {"listen_port", hop_port_},
                  {"peers", Json::array({{{"public_key", hop_client_public_},
                                          {"allowed_ips", Json::array({"10.66.0.2/32"})}}})}};
    Json rules = Json::array({{{"ip_cidr", Json::array({std::string(HOP_DNS) + "/32"})},
                               {"port", 443},
                               {"action", "route"},
                               {"outbound", "exit"},
                               {"override_address", "127.0.0.1"},
                               {"override_port", hop_dns_->port()}},
                              {{"ip_cidr", Json::array({std::string(HOP_WORLD) + "/32"})},
                               {"action", "route"},
                               {"outbound", "exit"},
                               {"override_address", "127.0.0.1"}}});
    Json config{{"log", {{"level", "info"}, {"output", (dir_ / "hop.log").string()}}},
                {"endpoints", Json::array({endpoint})},
                {"outbounds", Json::array({{{"type", "socks"},
                                            {"tag", "exit"},
                                            {"server", exit.address()},
                                            {"server_port", exit.port()},
                                            {"version", "5"}}})},
                {"route", {{"rules", rules}, {"final", "exit"}}}};
    files::write_atomic(dir_ / "hop.json", config.dump(2), 0600);
    std::string why;
    hop_ = run_engine(engine_, dir_ / "hop.json", dir_ / "hop.log", start_timeout_s_, why);
    if (!hop_) throw std::runtime_error("the world's WireGuard peer did not start: " + why);
}

std::string RealWorld::hop_conf() const {
    if (!hop_dns_) throw std::runtime_error("the world has no WireGuard peer");
    return "[Interface]\nPrivateKey = " + hop_client_key_ +
           "\nAddress = 10.66.0.2/32\nMTU = 1280\n\n[Peer]\nPublicKey = " + hop_server_public_ +
           "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 127.0.0.1:" + std::to_string(hop_port_) +
           "\n";
}

std::string RealWorld::hop_exit() const {
    if (!hop_dns_) throw std::runtime_error("the world has no WireGuard peer");
    return net_->node(hop_exit_).address();
}

Json RealWorld::hop_endpoints() const {
    Json endpoints = net_->endpoints();
    const std::string world = std::string("world.") + HOP_DOMAIN;
    auto rename = [&](Json& url) {
        std::string text = url.get<std::string>();
        size_t at = text.find("//127.0.0.1:");
        if (at != std::string::npos) text.replace(at + 2, 9, world);
        url = text;
    };
    for (auto& [key, value] : endpoints.items()) {
        if (value.is_string() && key != "stun") rename(value);
        if (value.is_array())
            for (Json& item : value)
                if (item.is_string()) rename(item);
    }
    endpoints["dns_remote"] = HOP_DNS;
    return endpoints;
}

std::vector<std::string> RealWorld::hop_names() const {
    std::lock_guard lock(hop_mutex_);
    return hop_names_;
}

std::string RealWorld::hop_log() const {
    return read_text(dir_ / "hop.log");
}

void RealWorld::start_server(const std::string& engine, double timeout_s) {
    Credentials creds{sources::b64encode(random_bytes(16)), x25519_keys(true)};
    config_path_ = dir_ / "server.json";
    log_path_ = dir_ / "server.log";
    // A port taken by another process between our look and the engine's bind fails the start:
    // it is tried again with new ports.
    for (int attempt = 0;; ++attempt) {
        links_.clear();
        held_.clear();
        obfs_.clear();
        std::vector<Fd> probes;
        Json inbounds = Json::array(), outbounds = Json::array(), rules = Json::array();
        for (size_t i = 0; i < specs_.size(); ++i) {
            const RealNodeSpec& spec = specs_[i];
            SimNode& node = net_->node(i);
            Fd probe = is_udp(spec.protocol) ? bind_udp(node.address(), 0)
                                             : listen_tcp(node.address(), 0, 1);
            uint16_t port = local_port(probe.get());
            Fd probe_udp, probe_inner;
            if (spec.protocol == RealProtocol::shadowsocks_obfs) {
                // obfs-server takes TCP on the link's port; the engine takes UDP on the same
                // port (as ss-server does) and TCP from obfs-server on a port of its own.
                for (int tries = 0; !probe_udp && tries < 20; ++tries) {
                    try {
                        probe_udp = bind_udp(node.address(), port);
                    } catch (const std::exception&) {
                        probe = listen_tcp(node.address(), 0, 1);
                        port = local_port(probe.get());
                    }
                }
                if (!probe_udp) throw std::runtime_error("no port free for TCP and UDP");
                probe_inner = listen_tcp(node.address(), 0, 1);
            }
            const std::string name = "rw-" + std::to_string(i) + " " +
                                     protocol_name(spec.protocol) + " " +
                                     behaviour_name(spec.node.behaviour);
            links_.push_back(share_link(spec.protocol, node.address(), port, name, creds));
            if (spec.node.behaviour == NodeBehaviour::dead) {
                // Bound, never listening: connections are refused, datagrams go unanswered.
                probe = Fd();
                held_.push_back(is_udp(spec.protocol) ? bind_udp(node.address(), port)
                                                      : bound_tcp(node.address(), port));
                continue;
            }
            probes.push_back(std::move(probe));
            const std::string tag = "n" + std::to_string(i), out = "o" + std::to_string(i);
            Json tags = Json::array({tag});
            if (spec.protocol == RealProtocol::shadowsocks_obfs) {
                const uint16_t inner = local_port(probe_inner.get());
                probes.push_back(std::move(probe_udp));
                probes.push_back(std::move(probe_inner));
                Json tcp = inbound(spec.protocol, tag, node.address(), inner, {}, {}, 0, creds);
                tcp["network"] = "tcp";
                Json udp =
                    inbound(spec.protocol, tag + "u", node.address(), port, {}, {}, 0, creds);
                udp["network"] = "udp";
                inbounds.push_back(tcp);
                inbounds.push_back(udp);
                tags.push_back(tag + "u");
                obfs_.push_back({node.address(), port, inner});
            } else {
                inbounds.push_back(inbound(spec.protocol, tag, node.address(), port,
                                           dir_ / "server.crt", dir_ / "server.key", cover_->port(),
                                           creds));
            }
            outbounds.push_back(Json{{"type", "socks"},
                                     {"tag", out},
                                     {"server", node.address()},
                                     {"server_port", node.port()},
                                     {"version", "5"}});
            rules.push_back(Json{{"inbound", tags}, {"outbound", out}});
        }
        if (outbounds.empty()) outbounds.push_back(Json{{"type", "direct"}, {"tag", "none"}});
        Json config{{"log", {{"level", "info"}, {"output", log_path_.string()}}},
                    {"inbounds", inbounds},
                    {"outbounds", outbounds},
                    {"route", {{"rules", rules}}}};
        files::write_atomic(config_path_, config.dump(2), 0600);
        probes.clear();
        auto started_at = std::chrono::steady_clock::now();
        std::string why;
        server_ = run_engine(engine, config_path_, log_path_, timeout_s, why);
        if (server_) {
            start_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at)
                           .count();
            start_obfs();
            return;
        }
        if (attempt < 2 && why.find("address already in use") != std::string::npos) continue;
        throw std::runtime_error("the world's server engine did not start: " + why);
    }
}

// simple-obfs's server in front of each shadowsocks+obfs node, HTTP obfuscation. A client
// that does not speak it is handed to the cover site (without a failover obfs-server would
// pass it on to the shadowsocks server as it is).
void RealWorld::start_obfs() {
    if (obfs_.empty()) return;
    std::string program;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
        if (::access((fs::path(dir) / "obfs-server").c_str(), X_OK) == 0)
            program = fs::path(dir) / "obfs-server";
    if (program.empty())
        throw std::runtime_error(
            "obfs-server is not installed (Debian's simple-obfs; scripts/install-test-deps)");
    for (const Obfs& o : obfs_) {
        obfs_servers_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            program, "-s", o.address, "-p", std::to_string(o.port), "--obfs", "http", "-r",
            o.address + ":" + std::to_string(o.inner), "--failover",
            "127.0.0.1:" + std::to_string(cover_->port())}));
        ChildProcess& server = *obfs_servers_.back();
        const bool up = wait_until(
            [&] { return !server.running() || connect_tcp(o.address, o.port, 1.0).valid(); },
            start_timeout_s_);
        if (!up || !server.running())
            throw std::runtime_error("obfs-server did not start on " + o.address + ":" +
                                     std::to_string(o.port) + ": " + server.error_text());
    }
}

RealWorld::~RealWorld() {
    hop_.reset();
    hop_dns_.reset();
    obfs_servers_.clear();
    server_.reset();  // kills and reaps the server engine
    net_.reset();
    cover_.reset();
    cert_env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<int> RealWorld::process_ids() {
    std::vector<int> pids;
    if (server_ && server_->running()) pids.push_back(server_->pid());
    for (auto& o : obfs_servers_)
        if (o->running()) pids.push_back(o->pid());
    if (hop_running()) pids.push_back(hop_->pid());
    return pids;
}

std::string RealWorld::subscription() const {
    std::string text;
    for (const auto& link : links_) text += link + "\n";
    return text;
}

std::vector<Node> RealWorld::records() const {
    std::vector<Node> nodes;
    for (const auto& link : links_) {
        auto node = sources::parse_uri(link, "sim://real-world");
        if (!node) throw std::runtime_error("the parser refused the world's link " + link);
        nodes.push_back(*node);
    }
    return nodes;
}

std::string RealWorld::server_log() const {
    return read_text(log_path_);
}

// ---- the real engine as the application's engine ----

UseRealEngine::UseRealEngine(bool install)
    : digests_("LARKWAY_TEST_ENGINE_DIGESTS", LARKWAY_REAL_ENGINE_DIGESTS) {
    if (std::string(LARKWAY_REAL_ENGINE_DIGESTS).empty())
        throw std::runtime_error("not a test engine build: the real engine is not accepted");
    if (install) install_engine({}, LARKWAY_REAL_ENGINE_PATH);
}

fs::path real_engine_archive() {
    if (std::string(LARKWAY_REAL_ENGINE_ARCHIVE).empty())
        throw std::runtime_error("not a test engine build: the real engine is not packed");
    return LARKWAY_REAL_ENGINE_ARCHIVE;
}

}  // namespace larkway::test
