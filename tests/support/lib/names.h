// The names of nodes or results in their order: what most list assertions compare.
#pragma once

#include <string>
#include <vector>

#include "core/models.h"

namespace larkway::test {

inline std::vector<std::string> names(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

inline std::vector<std::string> names(const std::vector<Result>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.name);
    return out;
}

}  // namespace larkway::test
