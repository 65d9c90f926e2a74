// A simulated internet whose nodes are real protocol servers: one real engine (the sing-box
// built by scripts/build-engine) runs as the server side, with one inbound per node on that
// node's own 127.x.y.z address. Each inbound leaves through its SimInternet node (a SOCKS5
// relay on the same address), so the node's behaviour (alive, dead, dying, no UDP, 403 on the
// health port, slow, ...) decides what the client sees, and the outside endpoints see the
// node's address as the source, as with the stand-in's nodes. The world makes its own
// certificates (signed by the SimInternet's test CA, trusted by engines started from this
// process through SSL_CERT_FILE) and REALITY keys, and gives the share links a test feeds
// the application. A shadowsocks+obfs node is served by obfs-server (Debian's simple-obfs,
// scripts/install-test-deps) in front of the engine's shadowsocks inbound. Every process the
// world runs dies with the thread that made it (sim_process.h).
//
//   larkway::test::TempHome home;
//   larkway::test::RealWorld world({.nodes = {
//       {.protocol = RealProtocol::trojan_tls},
//       {.protocol = RealProtocol::vless_reality_vision, .node = {.behaviour =
//       NodeBehaviour::no_udp}},
//   }});
//   std::vector<larkway::Node> nodes = world.records();  // the links as the parser reads them
//   larkway::test::UseRealEngine engine;  // the application's engine is the real one too
//
// A node made dead at start has no inbound at all: its link points at a port where nothing
// listens. A node switched to dead later (world.net().node(i).set_behaviour(...)) keeps its
// inbound and resets everything that reaches its far side, like a server whose uplink died.
// Every node is made at start-up; the world cannot add nodes later.
//
// The second hop's WireGuard peer (`wireguard_peer`): a second server engine whose WireGuard
// endpoint listens on every address at hop_port(), its traffic leaving through a SimInternet
// node of its own (hop_exit(): the address sites see behind the hop). The engine's WireGuard
// endpoint is a gVisor stack that drops every packet to or from a loopback address ("Martian
// packet dropped with loopback destination address"), and every endpoint of the simulated
// internet is on loopback, so inside the tunnel the world has addresses of its own, outside
// 127.0.0.0/8, which the peer's engine maps back to loopback by its route rules
// (`override_address`):
//   - HOP_WORLD (198.18.0.1) is 127.0.0.1, port for port: the simulated internet's servers and
//     any server a test starts on 127.0.0.1;
//   - HOP_DNS (198.18.0.53:443) is the hop's DNS over HTTPS server, which answers every name
//     under HOP_DOMAIN ("sim.test") with HOP_WORLD and writes the names down (hop_names()).
// hop_endpoints() is the endpoints record that reaches the simulated internet by the name
// "world.sim.test" (its certificate holds that name) and asks HOP_DNS for names, so through
// a connection with this hop every probe needs the hop's DNS and the hop itself. The peer's
// own address in the profile is 127.0.0.1 (the tunnel's packets travel outside it, through
// the pool). A world made with `hop_later` starts the peer only at start_hop(): until then
// the profile's endpoint answers nothing, as a second server that is not up yet.
//
// Tests of this tier are labelled real_engine; the stand-in engine covers what the real one
// cannot show cheaply (a start that hangs, a crash, a slow start).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/models.h"
#include "scoped_env.h"
#include "sim_internet.h"
#include "sim_process.h"

namespace larkway::test {

// The protocol a node's server speaks, with the transport and security of its share link.
enum class RealProtocol {
    trojan_tls,            // trojan over TLS
    vless_reality_vision,  // vless + REALITY + xtls-rprx-vision
    vless_ws_tls,          // vless over WebSocket over TLS
    vmess_ws_tls,          // vmess over WebSocket over TLS (a vmess:// JSON link)
    shadowsocks_2022,      // 2022-blake3-aes-128-gcm
    shadowsocks_aead,      // chacha20-ietf-poly1305
    shadowsocks_obfs,      // aes-256-gcm behind simple-obfs's obfs-server (HTTP), UDP beside it
    hysteria2,             // hysteria2 over QUIC (UDP)
    hysteria2_salamander,  // hysteria2 with the salamander obfuscation
};

// "trojan+tls", "vless+reality+vision", ...: for node names and test output.
const char* protocol_name(RealProtocol p);
// Every protocol above, in order: for tables of cases.
std::vector<RealProtocol> all_real_protocols();

struct RealNodeSpec {
    RealProtocol protocol = RealProtocol::trojan_tls;
    SimNodeSpec node = {};  // behaviour, latency, country, ... of the node's far side
};

struct RealWorldOptions {
    std::vector<RealNodeSpec> nodes = {};
    // Write the endpoints into the current LARKWAY_HOME and trust the test CA (as SimInternet).
    bool install = true;
    // The server engine; empty: the one scripts/build-engine built (LARKWAY_REAL_ENGINE_PATH).
    std::string engine = {};
    // Seconds to wait for the server engine to start all its inbounds.
    double start_timeout_s = 60.0;
    // A WireGuard peer for the second hop (see above), started with the world unless
    // `hop_later`.
    bool wireguard_peer = false;
    bool hop_later = false;
    SimNodeSpec hop_exit = {.country = "NL"};
};

inline constexpr const char* HOP_WORLD = "198.18.0.1";
inline constexpr const char* HOP_DNS = "198.18.0.53";
inline constexpr const char* HOP_DOMAIN = "sim.test";

class RealWorld {
  public:
    // Starts the simulated internet, then the server engine; throws with the engine's own
    // words when it does not start.
    explicit RealWorld(RealWorldOptions options = {});
    ~RealWorld();  // stops the server engine, then the simulated internet
    RealWorld(const RealWorld&) = delete;
    RealWorld& operator=(const RealWorld&) = delete;

    SimInternet& net() { return *net_; }
    size_t size() const { return links_.size(); }
    RealProtocol protocol(size_t i) const { return specs_.at(i).protocol; }
    // The node's share link, named "rw-<i> <protocol> <behaviour>".
    const std::string& link(size_t i) const { return links_.at(i); }
    const std::vector<std::string>& links() const { return links_; }
    // All links, one a line: a subscription's text.
    std::string subscription() const;
    // The links read by the application's own parser, in node order (a link it refuses makes
    // this throw: the world only makes links the application must read).
    std::vector<Node> records() const;

    // The server engine: its process (for its memory and CPU), its document and its log.
    int server_pid() const { return server_->pid(); }
    bool server_running() { return server_->running(); }
    const std::filesystem::path& server_config() const { return config_path_; }
    std::string server_log() const;
    // Every process the world runs (server engine, obfs servers, the hop's peer). Each is
    // killed when the thread that made the world ends, a crash of the test program included.
    std::vector<int> process_ids();
    // Seconds from the server engine's start to its "started" line.
    double server_start_s() const { return start_s_; }

    // The second hop (a world made with `wireguard_peer`): the client's WireGuard
    // configuration file, as a user would import it.
    std::string hop_conf() const;
    uint16_t hop_port() const { return hop_port_; }
    // The address traffic leaving the hop comes from (a node of net()).
    std::string hop_exit() const;
    // The endpoints record for connections through the hop (see above).
    Json hop_endpoints() const;
    // Every name the hop's DNS server was asked, in order.
    std::vector<std::string> hop_names() const;
    // Starts the peer (a world made with `hop_later`); throws when it does not start.
    void start_hop();
    bool hop_running() { return hop_ && hop_->running(); }
    std::string hop_log() const;

  private:
    void start_server(const std::string& engine, double timeout_s);
    void make_hop();
    void start_obfs();

    std::vector<RealNodeSpec> specs_;
    std::unique_ptr<SimInternet> net_;
    std::filesystem::path dir_, config_path_, log_path_;
    std::unique_ptr<ScopedEnv> cert_env_;
    std::unique_ptr<HttpServer> cover_;  // the site REALITY borrows its handshake from
    std::vector<std::string> links_;
    std::vector<Fd> held_;  // ports of nodes made dead: bound, never listening
    std::unique_ptr<ChildProcess> server_;
    double start_s_ = 0;
    struct Obfs {
        std::string address;
        uint16_t port = 0, inner = 0;  // the link's port; the engine's TCP port behind it
    };
    std::vector<Obfs> obfs_;
    std::vector<std::unique_ptr<ChildProcess>> obfs_servers_;

    // The second hop's peer.
    std::string engine_;
    double start_timeout_s_ = 60.0;
    size_t hop_exit_ = 0;
    uint16_t hop_port_ = 0;
    std::string hop_server_key_, hop_server_public_, hop_client_key_, hop_client_public_;
    std::unique_ptr<HttpServer> hop_dns_;
    mutable std::mutex hop_mutex_;
    std::vector<std::string> hop_names_;
    std::unique_ptr<ChildProcess> hop_;
};

// The application's engine is the real one: makes this test engine build accept the real
// engine's build (its digests file, made by CMake beside the stand-in's) for as long as the
// object lives, and installs the real engine as the current app folder's verified engine
// unless `install` is false.
class UseRealEngine {
  public:
    explicit UseRealEngine(bool install = true);

  private:
    ScopedEnv digests_;
};

// The real engine packed as the release archive (sing-box-1.13.19-linux-<arch>.tar.gz), for
// `larkway setup --from`; its digests are in the file UseRealEngine points the build at.
std::filesystem::path real_engine_archive();

}  // namespace larkway::test
