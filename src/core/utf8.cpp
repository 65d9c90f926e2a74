#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace larkway::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

}  // namespace

// The character at s[i]. An invalid sequence gives the length of its maximal subpart, so
// that one U+FFFD stands for it, the way Unicode recommends and Python decodes.
Utf8Char utf8_char_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1, true};
    size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {0xFFFD, k, false};
        auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {0xFFFD, k, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

std::string utf8_replace(std::string_view bytes) {
    if (utf8_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (size_t i = 0; i < bytes.size();) {
        Utf8Char ch = utf8_char_at(bytes, i);
        if (ch.valid)
            out.append(bytes.substr(i, ch.len));
        else
            out.append(REPLACEMENT);
        i += ch.len;
    }
    return out;
}

bool utf8_valid(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // Eight ASCII bytes at a time: most of what lists hold is ASCII.
        while (i + 8 <= bytes.size() && !(load8(bytes.data() + i) & 0x8080808080808080ull)) i += 8;
        if (i >= bytes.size()) break;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Utf8Char ch = utf8_char_at(bytes, i);
        if (!ch.valid) return false;
        i += ch.len;
    }
    return true;
}

size_t utf8_prefix(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t n = 0; n < count && i < text.size(); ++n) i += utf8_char_at(text, i).len;
    return i;
}

}  // namespace larkway::text
