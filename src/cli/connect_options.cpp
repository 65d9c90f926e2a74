#include "cli/connect_options.h"

#include <charconv>
#include <cstdio>
#include <iostream>

#include "cli/cli_app.h"
#include "cli/terminal_text.h"
#include "core/clock.h"
#include "core/errors.h"
#include "testing/locations.h"
#include "testing/pipeline.h"
#include "testing/ranker.h"
#include "testing/tester.h"

namespace larkway::cli {
namespace {

bool is_country_code(const std::string& text) {
    if (text.size() != 2) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

}  // namespace

std::optional<ConnectArgs> parse_connect_args(const Args& args, const std::string& usage) {
    ConnectArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--country" && i + 1 < args.size() && is_country_code(args[i + 1])) {
            out.country = testing::upper_code(args[++i]);
        } else if (args[i] == "--browser-only") {
            out.browser_only = true;
        } else if (args[i] == "--port" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out.port);
            if (error != std::errc() || end != text.data() + text.size() || out.port <= 0 ||
                out.port > 65535) {
                std::cerr << usage;
                return std::nullopt;
            }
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

void print_connected(const Json& record) {
    const int port = record.value("port", 0);
    std::cout << "Подключено через пул из " << record["nodes"].size() << " узлов, порт 127.0.0.1:"
              << port << ".\n";
    if (record.value("mode", "") == "tun")
        std::cout << "Режим TUN: через VPN идёт весь трафик компьютера.\n";
    else if (record.value("system_proxy", false))
        std::cout << "Системный прокси указывает на VPN: программы, которые его слушаются, идут "
                     "через него.\n";
    else
        std::cout << "Системный прокси не тронут: укажи в браузере прокси http://127.0.0.1:"
                  << port << ".\n";
    if (record.value("second_hop", false)) std::cout << "Второй туннель поднят.\n";
}

int connect_and_report(app::VpnApp& app, const ConnectArgs& args) {
    if (!app.engine_ready()) {
        print_engine_missing();
        return 1;
    }
    bool connected = false;
    app.run_now("подключаюсь", [&](std::stop_token stop) {
        connected = app.connect_job(stop, args.browser_only, {.country = args.country, .port = args.port});
    });
    if (!connected) return 1;
    print_connected(app.session().to_json());
    return 0;
}

}  // namespace larkway::cli
