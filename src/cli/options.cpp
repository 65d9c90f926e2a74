#include "cli/options.h"

#include "probing/ranker.h"

namespace larkway::cli {

std::optional<int> port_option(std::string_view text) {
    auto port = number_option<int>(text);
    if (!port || *port <= 0 || *port > 65535) return std::nullopt;
    return port;
}

std::optional<std::string> country_option(std::string_view text) {
    if (text.size() != 2) return std::nullopt;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    return probing::upper_code(std::string(text));
}

}  // namespace larkway::cli
