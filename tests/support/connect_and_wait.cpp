// connect-and-wait NODES.json [PORT]: ties engines to itself as the desktop application does,
// starts a system-wide connection through the nodes (a JSON array of node objects), prints
// "connected PID" and then waits until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "connection/connector.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/models.h"
#include "engine/process_guard.h"

namespace {

// A node from the object Node::to_dict writes.
larkway::Node node_of(const larkway::Json& item) {
    larkway::Node node;
    node.protocol = item.at("protocol").get<std::string>();
    node.server = item.at("server").get<std::string>();
    node.port = item.at("port").get<int>();
    node.name = item.value("name", std::string());
    node.outbound = item.at("outbound");
    return node;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace larkway;
    if (argc < 2) {
        std::fprintf(stderr, "usage: connect-and-wait NODES.json [PORT]\n");
        return 2;
    }
    try {
        engine::process_guard::enable();
        std::vector<Node> nodes;
        for (const Json& item : Json::parse(files::read_or_throw(argv[1])))
            nodes.push_back(node_of(item));
        connection::ConnectOptions options;
        if (argc > 2) options.port = std::atoi(argv[2]);
        connection::Session record = connection::Connector().start(nodes, options);
        std::printf("connected %d\n", record.pid);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", error_text(e).c_str());
        return 1;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
