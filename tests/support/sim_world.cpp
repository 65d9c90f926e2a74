// The world of real protocol servers (real_world.h) as a process of its own, for a program this
// process does not run (the Windows program under Wine). Its nodes speak protocols without TLS,
// so an engine that trusts only its system's certificate store needs no test CA there.
//
// Usage: sim-world ENGINE OUT_DIR [FILE PATH]...
//   ENGINE  the Linux engine program (scripts/build-engine), the servers' side;
//   FILE PATH  each FILE served at PATH by the web host (the release host, for one).
// Writes into OUT_DIR: list.txt (the nodes' links, also served at /list.txt), endpoints.json
// (the settings' "endpoints" object, without ca_bundle), ca.pem (the test CA), nodes.json
// (each node's name as the application reads it, and its behaviour), and last "ready".
// Reads lines from standard input and answers each with one line:
//   "direct"  the number of requests that reached an endpoint directly, not through a node;
//   "dead"    every node dies (its far side resets new connections); answers "ok".
// Ends, stopping its servers, when its input closes.
#include <iostream>
#include <string>
#include <vector>

#include "core/files.h"
#include "real_world.h"
#include "temp_home.h"

int main(int argc, char** argv) {
    using namespace larkway;
    using test::NodeBehaviour;
    using test::RealProtocol;
    if (argc < 3 || argc % 2 == 0) {
        std::cerr << "usage: sim-world ENGINE OUT_DIR [FILE PATH]...\n";
        return 2;
    }
    const std::filesystem::path out = argv[2];
    std::filesystem::create_directories(out);

    std::vector<test::RealNodeSpec> specs = {
        {RealProtocol::shadowsocks_aead, {.country = "DE"}},
        {RealProtocol::shadowsocks_2022, {.country = "NL"}},
        {RealProtocol::shadowsocks_aead, {.behaviour = NodeBehaviour::refusing}},
        {RealProtocol::shadowsocks_2022, {.behaviour = NodeBehaviour::health_403}},
        {RealProtocol::shadowsocks_aead, {.behaviour = NodeBehaviour::dead}},
    };
    // An app folder of this process's own, holding the world's endpoints: the parser that reads
    // the links back accepts loopback servers only where the endpoints say so.
    test::TempHome home;
    std::unique_ptr<test::RealWorld> started;
    try {
        started = std::make_unique<test::RealWorld>(
            test::RealWorldOptions{.nodes = specs, .engine = argv[1]});
    } catch (const std::exception& e) {
        std::cerr << "sim-world: " << e.what() << "\n";
        return 1;
    }
    test::RealWorld& world = *started;
    test::SimInternet& net = world.net();
    Json expected = Json::array();
    const std::vector<Node> records = world.records();
    for (size_t i = 0; i < records.size(); ++i)
        expected.push_back({{"name", records[i].name},
                            {"behaviour", test::behaviour_name(specs[i].node.behaviour)},
                            {"protocol", test::protocol_name(specs[i].protocol)}});
    const std::string list = world.subscription();

    net.web().route("/list.txt", test::HttpReply::text(list));
    for (int i = 3; i + 1 < argc; i += 2) {
        auto body = files::read(argv[i]);
        if (!body) {
            std::cerr << "sim-world: cannot read " << argv[i] << "\n";
            return 1;
        }
        net.web().route(argv[i + 1], test::HttpReply::text(*body, "application/octet-stream"));
    }
    files::write_atomic(out / "list.txt", list);
    files::write_atomic(out / "endpoints.json", net.endpoints().dump(2));
    files::write_atomic(out / "ca.pem", net.ca().cert_pem());
    files::write_atomic(out / "nodes.json", expected.dump(2));
    files::write_atomic(out / "ready", "ready\n");

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "direct") {
            std::cout << net.direct_requests() << std::endl;
        } else if (line == "dead") {
            for (size_t i = 0; i < net.size(); ++i) net.node(i).set_behaviour(NodeBehaviour::dead);
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}
