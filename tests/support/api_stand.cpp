// The application as the browser extension's tests meet it: the controller with the engine
// stand-in and two simulated nodes (DE, NL) in the cache, and the local API on a free port.
// Prints one JSON line {"port", "code", "proxy_port"} and serves until its standard input
// closes; then it quits as the desktop does (API stopped, connection ended). The line
// "kill-engine" on its input kills the session's engine the way a crash would (the record
// stays, nothing recovers it: the health watch is not started) and answers {"killed": pid}.
#include <iostream>
#include <string>

#include "app/app.h"
#include "app/local_api.h"
#include "app_setup.h"
#include "core/state.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "proxy_settings.h"
#include "sim_internet.h"
#include "temp_home.h"

int main() {
    using namespace larkway;
    test::TempHome home;
    test::reset_proxy_settings();
    test::SimInternet net({.nodes = {{.country = "DE"}, {.country = "NL"}}});
    test::install_engine();
    std::vector<Result> results;
    double latency = 100;
    for (std::size_t i = 0; i < net.records().size(); ++i)
        results.push_back(test::working_result(net.record(i), latency += 20, i == 0 ? "DE" : "NL"));
    state::save_results(results);

    app::AppSystem system;
    system.connector = {.tun_supported = false, .is_admin = [] { return false; }};
    system.relaunch_as_admin = [](const std::vector<std::string>&) { return false; };
    system.open_folder = [](const std::filesystem::path&) {};
    system.stable_probe = {2, 0.5, 5.0};
    system.watch_interval_s = 600;
    system.proxy_port = engine::free_ports(1)[0];
    app::VpnApp app([] {}, system);
    const int port = engine::free_ports(1)[0];
    app::local_api::LocalApi api(app, port);
    if (!api.start()) return 1;
    std::cout << Json{{"port", port},
                      {"code", app::local_api::load_or_create_token()},
                      {"proxy_port", system.proxy_port}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "kill-engine") continue;
        const Json record = state::load_session();
        auto it = record.find("pid");
        const int pid = it != record.end() && it->is_number_integer() ? it->get<int>() : 0;
        const bool killed = pid > 0 && engine::process_guard::terminate(pid);
        std::cout << Json{{"killed", killed ? pid : 0}}.dump() << std::endl;
    }
    api.stop();
    return app.shutdown() ? 0 : 1;
}
