#include "real_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app_setup.h"
#include "core/files.h"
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

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return out;
}

struct RealityKeys {
    std::string private_key, public_key;  // base64url without padding, as the engine writes
};

RealityKeys reality_keys() {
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
    return {sources::b64encode(priv, true, false), sources::b64encode(pub, true, false)};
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
    RealityKeys reality;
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
        case RealProtocol::hysteria2:
            return "hysteria2";
        case RealProtocol::hysteria2_salamander:
            return "hysteria2+salamander";
    }
    return "?";
}

std::vector<RealProtocol> all_real_protocols() {
    return {RealProtocol::trojan_tls,       RealProtocol::vless_reality_vision,
            RealProtocol::vless_ws_tls,     RealProtocol::vmess_ws_tls,
            RealProtocol::shadowsocks_2022, RealProtocol::shadowsocks_aead,
            RealProtocol::hysteria2,        RealProtocol::hysteria2_salamander};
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

    const std::string engine = options.engine.empty() ? LARKWAY_REAL_ENGINE_PATH : options.engine;
    start_server(engine, options.start_timeout_s);
}

void RealWorld::start_server(const std::string& engine, double timeout_s) {
    Credentials creds{sources::b64encode(random_bytes(16)), reality_keys()};
    config_path_ = dir_ / "server.json";
    log_path_ = dir_ / "server.log";
    // A port taken by another process between our look and the engine's bind fails the start:
    // it is tried again with new ports.
    for (int attempt = 0;; ++attempt) {
        links_.clear();
        held_.clear();
        std::vector<Fd> probes;
        Json inbounds = Json::array(), outbounds = Json::array(), rules = Json::array();
        for (size_t i = 0; i < specs_.size(); ++i) {
            const RealNodeSpec& spec = specs_[i];
            SimNode& node = net_->node(i);
            Fd probe = is_udp(spec.protocol) ? bind_udp(node.address(), 0)
                                             : listen_tcp(node.address(), 0, 1);
            uint16_t port = local_port(probe.get());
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
            inbounds.push_back(inbound(spec.protocol, tag, node.address(), port,
                                       dir_ / "server.crt", dir_ / "server.key", cover_->port(),
                                       creds));
            outbounds.push_back(Json{{"type", "socks"},
                                     {"tag", out},
                                     {"server", node.address()},
                                     {"server_port", node.port()},
                                     {"version", "5"}});
            rules.push_back(Json{{"inbound", Json::array({tag})}, {"outbound", out}});
        }
        if (outbounds.empty()) outbounds.push_back(Json{{"type", "direct"}, {"tag", "none"}});
        Json config{{"log", {{"level", "info"}, {"output", log_path_.string()}}},
                    {"inbounds", inbounds},
                    {"outbounds", outbounds},
                    {"route", {{"rules", rules}}}};
        files::write_atomic(config_path_, config.dump(2), 0600);
        std::error_code ec;
        fs::remove(log_path_, ec);
        probes.clear();
        auto started_at = std::chrono::steady_clock::now();
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{engine, "run", "-c", config_path_.string()});
        bool started = wait_until(
            [&] {
                return !server_->running() ||
                       read_text(log_path_).find("sing-box started") != std::string::npos;
            },
            timeout_s);
        if (started && server_->running()) {
            start_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at)
                           .count();
            return;
        }
        std::string why = server_->error_text() + read_text(log_path_);
        server_.reset();
        if (attempt < 2 && why.find("address already in use") != std::string::npos) continue;
        throw std::runtime_error("the world's server engine did not start" +
                                 std::string(started ? "" : " in time") + ": " + why);
    }
}

RealWorld::~RealWorld() {
    server_.reset();  // kills and reaps the server engine
    net_.reset();
    cover_.reset();
    cert_env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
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
