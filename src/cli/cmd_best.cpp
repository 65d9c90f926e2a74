// `larkway best`: the best nodes of the cached results, as the connection would choose its
// pool from them: all countries, or one country's nodes that open its own sites.
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/terminal_text.h"
#include "core/errors.h"
#include "core/state.h"
#include "probing/locations.h"
#include "probing/pipeline.h"
#include "probing/ranker.h"

namespace larkway::cli {

namespace {

constexpr const char* USAGE = "использование: larkway best [--country CC] [-n N]\n";

}  // namespace

int cmd_best(const Args& args) {
    std::string country = probing::AUTO;
    std::optional<std::size_t> count;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
        std::optional<std::string> code;
        std::optional<std::size_t> n;
        if (args[i] == "--country" && value && (code = country_option(*value))) {
            country = *code;
            ++i;
        } else if (args[i] == "-n" && value && (n = number_option<std::size_t>(*value)) && *n > 0) {
            count = n;
            ++i;
        } else {
            std::cerr << USAGE;
            return 2;
        }
    }
    try {
        const state::Settings settings = state::Settings::from_json(cli::load_settings());
        auto nodes = probing::best(count.value_or(static_cast<std::size_t>(settings.top)),
                                   settings.prefer, settings.exclude, std::nullopt, country);
        if (nodes.empty()) {
            if (country == probing::AUTO)
                std::cout << "Живых узлов в кеше нет — запусти larkway scan\n";
            else
                std::cout << probing::country_name(country)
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
