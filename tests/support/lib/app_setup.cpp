#include "app_setup.h"

#include "connection/sysproxy.h"
#include "core/state.h"

#include "core/paths.h"
#include "probing/tester.h"

namespace larkway::test {

namespace fs = std::filesystem;

void install_engine(const fs::path& file, const fs::path& program) {
    const fs::path target = file.empty() ? paths::engine_file() : file;
    fs::create_directories(target.parent_path());
    fs::copy_file(program.empty() ? fs::path(LARKWAY_STANDIN_PATH) : program, target,
                  fs::copy_options::overwrite_existing);
    fs::permissions(target, static_cast<fs::perms>(0755));
}

Result working_result(const Node& node, double latency_ms, const std::string& country, bool udp) {
    Result r = probing::blank_result(node);
    r.alive = true;
    r.latency_ms = latency_ms;
    r.country = country;
    r.exit_ip = node.server;
    r.ports_ok = true;
    r.udp_ok = udp;
    r.stable = true;
    return r;
}

void leave_proxy_behind(int port) {
    state::save_proxy_claim(
        Json{{"port", port}, {"previous_proxy", connection::sysproxy::snapshot()}});
    connection::sysproxy::enable("127.0.0.1", port);
}

}  // namespace larkway::test
