// `larkway locations`: the exit countries of the cached results that have usable nodes, as the
// location menus offer them, ranked with the settings' preferred and excluded countries.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "core/errors.h"
#include "core/state.h"
#include "probing/locations.h"
#include "probing/pipeline.h"

namespace larkway::cli {

namespace {

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 is one per character: "код"
// takes 6 bytes and counts as 3.
std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// `text` followed by spaces up to `width` characters (UTF-8 aware).
std::string padded(const std::string& text, std::size_t width) {
    std::size_t n = code_points(text);
    // The comparison has to come before the subtraction: both values are unsigned, so a text wider
    // than the column would wrap to a huge count of spaces. Such a text is returned whole, never
    // cut.
    return n >= width ? text : text + std::string(width - n, ' ');
}

}  // namespace

bool print_locations(std::ostream& out) {
    const state::Settings settings = state::Settings::from_json(cli::load_settings());
    auto ranked =
        probing::best(std::numeric_limits<std::size_t>::max(), settings.prefer, settings.exclude);
    auto locations = probing::list_locations(ranked);
    if (locations.empty()) return false;
    std::size_t name_width = 0;
    for (const auto& l : locations) name_width = std::max(name_width, code_points(shown(l.name)));
    out << padded("код", 4) << padded("страна", name_width + 2) << padded("узлов", 7)
        << "лучшая задержка\n";
    for (const auto& l : locations) {
        char latency[32];
        std::snprintf(latency, sizeof latency, "%.0f мс", l.best_latency_ms);
        out << padded(shown(l.code), 4) << padded(shown(l.name), name_width + 2)
            << padded(std::to_string(l.nodes), 7) << latency << "\n";
    }
    return true;
}

// Exit code 2 is for unexpected arguments, 0 for a printed table, and 1 both for an empty result
// and for an error.
int cmd_locations(const Args& args) {
    if (!args.empty()) {
        std::cerr << "использование: larkway locations\n";
        return 2;
    }
    try {
        if (print_locations(std::cout)) return 0;
        std::cout << "Стран с рабочими узлами нет — запусти larkway scan\n";
    } catch (const std::exception& e) {
        std::cerr << shown(error_text(e)) << "\n";
    }
    return 1;
}

}  // namespace larkway::cli
