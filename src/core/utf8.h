// UTF-8 read the way the program shows outside text: every invalid sequence becomes one
// U+FFFD, never an exception. Used by the share-link parsers and wherever outside bytes
// (process names, engine output, API requests) are shown or stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkway::text {

struct Utf8Char {
    char32_t cp;  // U+FFFD for an invalid sequence
    std::size_t len;
    bool valid;
};

// The character at s[i] (i < s.size()). An invalid sequence gives the length of its maximal
// subpart, so that one U+FFFD stands for it, the way Unicode recommends.
Utf8Char utf8_char_at(std::string_view s, std::size_t i);

// The bytes read as UTF-8: every invalid sequence (its maximal subpart) becomes U+FFFD.
std::string utf8_replace(std::string_view bytes);

bool utf8_valid(std::string_view bytes);

// Byte length of the first `count` characters (an invalid byte counts as one character).
std::size_t utf8_prefix(std::string_view text, std::size_t count);

}  // namespace larkway::text
