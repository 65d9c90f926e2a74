#include "cli/connect_options.h"

#include <charconv>
#include <cstdio>
#include <iostream>

#include "cli/terminal_text.h"
#include "core/clock.h"
#include "core/errors.h"
#include "testing/locations.h"
#include "testing/pipeline.h"
#include "testing/ranker.h"
#include "testing/tester.h"

namespace larkway::cli {
namespace {

std::string setting_text(const Json& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

connection::VerifiedConnectOptions connect_options(const Json& settings, const ConnectArgs& args) {
    connection::VerifiedConnectOptions o;
    auto top = settings.find("top");
    if (top != settings.end() && top->is_number_integer() && top->get<long long>() > 0 &&
        top->get<long long>() <= 64)
        o.pool_size = static_cast<std::size_t>(top->get<long long>());
    o.prefer = testing::country_codes(setting_text(settings, "prefer"));
    o.exclude = testing::country_codes(setting_text(settings, "exclude"));
    o.port = args.port;
    o.mode = setting_text(settings, "mode") == "tun" ? "tun" : "proxy";
    o.system_proxy = !args.browser_only;
    o.country = args.country.value_or(testing::upper_code(setting_text(settings, "location")));
    // Sites of the exit country that only open for its own addresses must see the node's.
    const bool local_sites = testing::LOCAL_SITES().contains(o.country);
    if (settings.value("double_hop", false) == true && !local_sites)
        o.second_hop = connection::second_hop::load();
    o.on_event = print_event;
    return o;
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

int connect_and_report(const connection::VerifiedConnectOptions& options,
                       const connection::Connector& connector) {
    try {
        Json record = connection::connect_verified(options, connector);
        print_connected(record);
        return 0;
    } catch (const ConnectionError& e) {
        std::cerr << shown(e.what()) << " (larkway scan)\n";
    } catch (const EngineMissing& e) {
        std::cerr << shown(error_text(e)) << "\nУстанови движок: larkway setup\n";
    } catch (const std::exception& e) {
        std::cerr << shown(error_text(e)) << "\n";
    }
    return 1;
}

}  // namespace larkway::cli
