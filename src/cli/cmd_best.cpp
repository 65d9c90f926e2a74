// `larkway best`: the best nodes of the cached results, as the connection would choose its
// pool from them: all countries, or one country's nodes that open its own sites.
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "core/errors.h"
#include "core/state.h"
#include "testing/locations.h"
#include "testing/pipeline.h"
#include "testing/ranker.h"

namespace larkway::cli {

namespace {

constexpr const char* USAGE = "использование: larkway best [--country CC] [-n N]\n";

bool is_country_code(const std::string& text) {
    if (text.size() != 2) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

std::string setting_text(const Json& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pool size of the settings ("top"), 8 when it is not a positive number.
std::size_t pool_size(const Json& settings) {
    auto it = settings.find("top");
    if (it != settings.end() && it->is_number_integer() && it->get<long long>() > 0)
        return static_cast<std::size_t>(it->get<long long>());
    return 8;
}

}  // namespace

int cmd_best(const Args& args) {
    std::string country = testing::AUTO;
    std::optional<std::size_t> count;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--country" && i + 1 < args.size() && is_country_code(args[i + 1])) {
            country = testing::upper_code(args[++i]);
        } else if (args[i] == "-n" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            std::size_t n = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (error != std::errc() || end != text.data() + text.size() || n == 0) {
                std::cerr << USAGE;
                return 2;
            }
            count = n;
        } else {
            std::cerr << USAGE;
            return 2;
        }
    }
    try {
        Json settings = cli::load_settings();
        auto nodes = testing::best(count.value_or(pool_size(settings)),
                                   testing::country_codes(setting_text(settings, "prefer")),
                                   testing::country_codes(setting_text(settings, "exclude")),
                                   std::nullopt, country);
        if (nodes.empty()) {
            if (country == testing::AUTO)
                std::cout << "Живых узлов в кеше нет — запусти larkway scan\n";
            else
                std::cout << testing::country_name(country)
                          << ": живых узлов нет — обнови узлы (larkway scan)\n";
            return 1;
        }
        std::cout << "оценка  задержка  страна  адрес  имя\n";
        for (const auto& r : nodes) {
            char line[96];
            std::snprintf(line, sizeof line, "%6.1f  %5.0f мс  %-6s  ", r.score,
                          r.latency_ms.value_or(0.0),
                          r.country.empty() ? "?" : shown(r.country).c_str());
            // Names and addresses come from public lists: never raw to the terminal.
            std::cout << line << shown(r.endpoint) << "  " << shown(r.name) << "\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << shown(error_text(e)) << "\n";
        return 1;
    }
}

}  // namespace larkway::cli
