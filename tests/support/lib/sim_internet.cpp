#include "sim_internet.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "https_env.h"

namespace larkway::test {

namespace {

constexpr size_t MAX_SPEED_BYTES = 256u << 20;

std::unique_ptr<HttpServer> start_server(bool tls, const ServerCert& cert) {
    HttpServerOptions o;
    o.tls = tls;
    if (tls) o.cert = cert;
    return std::make_unique<HttpServer>(o);
}

// A thousand nodes with their connections need more descriptors than some systems give a
// process by default.
void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

uint16_t port_of(const HttpServer& server) {
    return static_cast<uint16_t>(server.port());
}

}  // namespace

Node sim_node_record(const std::string& protocol, const std::string& address, int port,
                     const std::string& name) {
    Json ob = Json::object();
    ob["type"] = protocol;
    ob["server"] = address;
    ob["server_port"] = port;
    if (protocol == "shadowsocks") {
        ob["method"] = "aes-256-gcm";
        ob["password"] = "sim-secret";
    } else if (protocol == "trojan") {
        ob["password"] = "sim-secret";
    } else if (protocol == "hysteria2") {
        ob["password"] = "sim-secret";
        ob["tls"] = {{"enabled", true}, {"server_name", "sim.example"}};
    } else {
        ob["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b30811";
    }
    Node node;
    node.protocol = protocol;
    node.server = address;
    node.port = port;
    node.name = name;
    node.outbound = ob;
    node.source = "sim://internet";
    return node;
}

SimInternet::SimInternet(SimInternetOptions options) : ca_(std::make_unique<TestCa>()) {
    raise_descriptor_limit();
    // "world.sim.test": the name a second hop's tests reach these servers by (real_world.h).
    ServerCert cert = ca_->issue({"127.0.0.1", "localhost", "::1", "world.sim.test"});
    health_ = start_server(false, cert);
    health_8080_ = start_server(false, cert);
    speed_ = start_server(true, cert);
    trace_ = start_server(true, cert);
    geo_primary_ = start_server(false, cert);
    geo_secondary_ = start_server(true, cert);
    web_ = start_server(true, cert);
    for (int i = 0; i < 2; ++i) sites_.push_back(start_server(true, cert));
    stun_ = std::make_unique<SimStun>();

    health_->route("/generate_204", HttpReply::status_only(204));
    health_8080_->route("/generate_204", HttpReply::status_only(204));
    speed_->route("/__down", [](const HttpRequest& r) {
        size_t n = 0;
        try {
            n = static_cast<size_t>(std::stoull(r.query_param("bytes")));
        } catch (const std::exception&) {
            return HttpReply::status_only(400);
        }
        HttpReply reply;
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        reply.body.assign(std::min(n, MAX_SPEED_BYTES), '0');
        return reply;
    });
    trace_->route("/cdn-cgi/trace", [this](const HttpRequest& r) {
        Geo g = geo_for(r.peer_address);
        return HttpReply::text("fl=1f1\nh=" + r.header("Host") + "\nip=" + g.exit_ip +
                               "\nts=0.0\nvisit_scheme=https\nloc=" + g.country + "\n");
    });
    geo_primary_->route("/json/", [this](const HttpRequest& r) {
        Geo g = geo_for(r.peer_address);
        return HttpReply::json(Json{{"query", g.exit_ip}, {"countryCode", g.country}}.dump());
    });
    geo_secondary_->route("/json", [this](const HttpRequest& r) {
        Geo g = geo_for(r.peer_address);
        return HttpReply::json(
            Json{{"ip", g.exit_ip}, {"country", g.country}, {"org", "AS0 Simulated"}}.dump());
    });
    for (auto& site : sites_) site->route("/", HttpReply::text("<html>site</html>"));

    for (const auto& spec : options.nodes) add_node(spec);
    if (options.install) install();
}

SimInternet::~SimInternet() {
    // Nodes first: their relays may be talking to the servers.
    for (auto& n : nodes_) n->stop();
    for (HttpServer* s : {health_.get(), health_8080_.get(), speed_.get(), trace_.get(),
                          geo_primary_.get(), geo_secondary_.get(), web_.get()})
        s->stop();
    for (auto& s : sites_) s->stop();
    stun_->stop();
}

std::string SimInternet::next_address() {
    size_t i = next_address_++;
    return "127." + std::to_string(10 + i / 62500) + "." + std::to_string(i / 250 % 250 + 1) + "." +
           std::to_string(i % 250 + 1);
}

size_t SimInternet::add_node(const SimNodeSpec& spec) {
    SimNodeOptions o;
    o.address = spec.address.empty() ? next_address() : spec.address;
    o.behaviour = spec.behaviour;
    o.latency = spec.latency;
    o.slow_delay = spec.slow_delay;
    o.die_after_s = spec.die_after_s;
    o.health_ports = {port_of(*health_), port_of(*health_8080_)};
    o.port_8080 = port_of(*health_8080_);
    for (const auto& s : sites_) o.site_ports.push_back(port_of(*s));
    auto node = std::make_unique<SimNode>(o);
    set_geo(o.address, spec.exit_ip.empty() ? o.address : spec.exit_ip, spec.country);
    size_t index = nodes_.size();
    records_.push_back(
        sim_node_record(spec.protocol, node->address(), node->port(),
                        "sim-" + std::to_string(index) + " " + behaviour_name(spec.behaviour)));
    nodes_.push_back(std::move(node));
    return index;
}

void SimInternet::set_geo(const std::string& source, const std::string& exit_ip,
                          const std::string& country) {
    std::lock_guard lock(geo_mutex_);
    geo_[source] = Geo{exit_ip, country};
}

// A source without an entry (a direct request) is reported as itself in no known country.
SimInternet::Geo SimInternet::geo_for(const std::string& source) const {
    std::lock_guard lock(geo_mutex_);
    auto it = geo_.find(source);
    if (it != geo_.end()) return it->second;
    return Geo{source, ""};
}

Json SimInternet::endpoints() const {
    std::string web = web_->base_url();
    return Json{
        {"health", health_->url("/generate_204")},
        {"health_8080", health_8080_->url("/generate_204")},
        {"speed", speed_->url("/__down")},
        {"trace", trace_->url("/cdn-cgi/trace")},
        {"geo_primary", geo_primary_->url("/json/?fields=query,countryCode")},
        {"geo_secondary", geo_secondary_->url("/json")},
        {"ru_sites", Json::array({sites_[0]->url("/"), sites_[1]->url("/")})},
        {"stun", stun_->endpoint()},
        {"github_api", web},
        {"jsdelivr", web},
        {"raw_files", web},
        {"releases", web},
        {"warp_api", web},
        // The simulated nodes live on loopback, which real nodes may never point at.
        {"test_addresses", Json::array({"127.0.0.0/8", "::1"})},
    };
}

void SimInternet::install() const {
    trust_test_ca(*ca_);
    set_endpoints(endpoints());
}

std::size_t SimInternet::direct_requests() const {
    std::set<std::string> nodes;
    for (const Node& record : records_) nodes.insert(record.server);
    std::size_t direct = 0;
    std::vector<const HttpServer*> servers{health_.get(), health_8080_.get(), speed_.get(),
                                           trace_.get(),  geo_primary_.get(), geo_secondary_.get(),
                                           web_.get()};
    for (const auto& site : sites_) servers.push_back(site.get());
    for (const HttpServer* server : servers)
        for (const HttpRequest& request : server->requests())
            if (!nodes.contains(request.peer_address)) ++direct;
    return direct;
}

}  // namespace larkway::test
