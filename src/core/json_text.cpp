#include "core/json_text.h"

#include <algorithm>
#include <vector>

namespace larkway::json_text {
namespace {

// Scalars use the library's own text: its string escapes (\b \f \n \r \t, \u00xx for the
// other control characters, nothing else) and its shortest round-trip reals with a fraction
// are exactly the forms the files need.
void write_scalar(const Json& value, std::string& out) {
    out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

void write_spaced(const Json& value, bool sort_keys, std::string& out) {
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> entries;
        entries.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &*it);
        if (sort_keys) {
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        out += '{';
        bool first = true;
        for (const auto& [key, child] : entries) {
            if (!first) out += ", ";
            first = false;
            write_scalar(Json(key), out);
            out += ": ";
            write_spaced(*child, sort_keys, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& child : value) {
            if (!first) out += ", ";
            first = false;
            write_spaced(child, sort_keys, out);
        }
        out += ']';
    } else {
        write_scalar(value, out);
    }
}

}  // namespace

std::string canonical(const Json& value) {
    std::string out;
    write_spaced(value, true, out);
    return out;
}

std::string spaced(const Json& value) {
    std::string out;
    write_spaced(value, false, out);
    return out;
}

std::string indented(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
}

std::string compact_ascii(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::strict);
}

Json parse_or_discarded(const std::string& text) {
    return Json::parse(text, nullptr, false);
}

}  // namespace larkway::json_text
