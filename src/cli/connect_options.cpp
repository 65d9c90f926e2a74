#include "cli/connect_options.h"

#include <cstdio>
#include <iostream>

#include "cli/cli_app.h"
#include "cli/options.h"
#include "cli/terminal_text.h"
#include "core/clock.h"
#include "core/errors.h"
#include "probing/locations.h"
#include "probing/pipeline.h"
#include "probing/ranker.h"
#include "probing/tester.h"

namespace larkway::cli {
std::optional<ConnectArgs> parse_connect_args(const Args& args, const std::string& usage) {
    ConnectArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<std::string> country;
        std::optional<int> port;
        if (args[i] == "--country" && i + 1 < args.size() &&
            (country = country_option(args[i + 1]))) {
            out.country = *country;
            ++i;
        } else if (args[i] == "--mode" && i + 1 < args.size() && parse_mode(args[i + 1])) {
            out.mode = parse_mode(args[i + 1]);
            ++i;
        } else if (args[i] == "--browser-only") {
            out.browser_only = true;
        } else if (args[i] == "--port" && i + 1 < args.size() &&
                   (port = port_option(args[i + 1]))) {
            out.port = *port;
            ++i;
        } else {
            std::cerr << usage;
            return std::nullopt;
        }
    }
    return out;
}

void print_event(const std::string&, const std::string& message) {
    std::tm now = local_time(static_cast<std::time_t>(unix_time()));
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
    std::cout << stamp << "  " << shown(message) << std::endl;
}

void print_connected(const connection::Session& session) {
    const int port = session.port;
    std::cout << "Подключено через пул из " << session.nodes.size()
              << " узлов, порт 127.0.0.1:" << port << ".\n";
    if (session.mode == Mode::tun)
        std::cout << "Режим TUN: через VPN идёт весь трафик компьютера.\n";
    else if (session.system_proxy)
        std::cout << "Системный прокси указывает на VPN: программы, которые его слушаются, идут "
                     "через него.\n";
    else
        std::cout << "Системный прокси не тронут: укажи в браузере прокси http://127.0.0.1:" << port
                  << ".\n";
    if (session.second_hop) std::cout << "Второй туннель поднят.\n";
}

int connect_and_report(app::VpnApp& app, const ConnectArgs& args) {
    if (!app.engine_ready()) {
        print_engine_missing();
        return 1;
    }
    bool connected = false;
    app.run_now("подключаюсь", [&](std::stop_token stop) {
        connected =
            app.connect_job(stop, args.browser_only,
                            {.country = args.country, .port = args.port, .mode = args.mode});
    });
    if (!connected) return 1;
    if (const std::optional<connection::Session> session = app.session().session)
        print_connected(*session);
    return 0;
}

}  // namespace larkway::cli
