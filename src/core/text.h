// Small text helpers for ASCII protocol text (headers, tool output, digests, codes). Unicode
// text from share links has its own rules in sources/parsers_text.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkway::text {

// ASCII white space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trim(std::string_view s);

// ASCII letters lower-cased (upper-cased); every other byte as it is.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// "да" or "нет": how logs and reports say a yes-or-no value.
std::string yes_no(bool value);

// "scheme://host" of a URL: no user name or password, port, path, query or fragment (a
// private subscription's token stays out of logs and reports). Text without "://" as it is.
std::string url_origin(std::string_view url);

// Appends the UTF-8 form of a code point (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace larkway::text
