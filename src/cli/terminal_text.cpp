#include "cli/terminal_text.h"

#include <cstdio>

#include "sources/parsers_text.h"

namespace larkway::cli {
namespace {

std::string escape(const char* format, unsigned code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, code);
    return buf;
}

// Calls `plain` for each run of harmless bytes and `control` for each control character
// (its code point) of valid UTF-8 text.
template <typename Plain, typename Control>
void walk(std::string_view text, Plain plain, Control control) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        unsigned code = 0;
        std::size_t len = 1;
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            code = static_cast<unsigned char>(text[i + 1]);
            len = 2;
        } else {
            ++i;
            continue;
        }
        plain(text.substr(start, i - start));
        control(code);
        i += len;
        start = i;
    }
    plain(text.substr(start));
}

}  // namespace

std::string shown(std::string_view text) {
    std::string valid = sources::utf8_replace(text);
    std::string out;
    out.reserve(valid.size());
    walk(
        valid, [&](std::string_view run) { out.append(run); },
        [&](unsigned code) { out += escape(code < 0x80 ? "\\x%02x" : "\\u%04x", code); });
    return out;
}

std::string shown_json(std::string_view json_line) {
    std::string out;
    out.reserve(json_line.size());
    walk(
        json_line, [&](std::string_view run) { out.append(run); },
        [&](unsigned code) { out += escape("\\u%04x", code); });
    return out;
}

}  // namespace larkway::cli
