#include "sources/parsers_text.h"
#include "core/utf8.h"

#include <array>
#include <climits>
#include <cstring>

namespace larkway::sources {
namespace {

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The start of the last character of s (a lead byte at most three bytes back).
size_t last_char_start(std::string_view s) {
    size_t j = s.size() - 1;
    for (int k = 0; k < 3 && j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; ++k) --j;
    return j;
}

constexpr std::array<unsigned char, 256> make_b64_table() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = 0xFF;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    // The URL-safe alphabet is read as the standard one.
    t['-'] = 62;
    t['_'] = 63;
    return t;
}

constexpr auto B64 = make_b64_table();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes of `text` with its percent escapes decoded (and "+" as a space when
// `plus_space`, as forms have it) to `out`, then reads what it appended as UTF-8 with
// replacement. Most parameters hold neither: they are appended as they are.
void unescape_into(std::string& out, std::string_view text, bool plus_space) {
    const std::size_t start = out.size();
    if (text.find('%') == std::string_view::npos &&
        (!plus_space || text.find('+') == std::string_view::npos)) {
        out.append(text);
    } else {
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '%' && i + 2 < text.size()) {
                int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    out += static_cast<char>(hi * 16 + lo);
                    i += 2;
                    continue;
                }
            }
            out += (plus_space && c == '+') ? ' ' : c;
        }
    }
    std::string_view added(out.data() + start, out.size() - start);
    if (utf8_valid(added)) return;
    std::string replaced = utf8_replace(added);
    out.resize(start);
    out += replaced;
}

// Bytes that may begin a line break: the ASCII breaks and the lead bytes of U+0085, U+2028
// and U+2029.
constexpr std::array<bool, 256> make_break_starts() {
    std::array<bool, 256> t{};
    for (unsigned char c : {'\n', '\r', '\x0B', '\x0C', '\x1C', '\x1D', '\x1E', '\xC2', '\xE2'})
        t[c] = true;
    return t;
}

constexpr auto BREAK_STARTS = make_break_starts();

// Whether any of the eight bytes of `word` is below 0x20 or above 0x7F: the only bytes that
// can start a line break or a multi-byte character.
bool has_control_or_high(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    return ((word - ones * 0x20) | word) & highs;
}

std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        text::Utf8Char ch = text::utf8_char_at(text, 0);
        if (!ch.valid || !is_space(ch.cp)) break;
        text.remove_prefix(ch.len);
    }
    while (!text.empty()) {
        size_t j = last_char_start(text);
        text::Utf8Char ch = text::utf8_char_at(text, j);
        if (!ch.valid || j + ch.len != text.size() || !is_space(ch.cp)) break;
        text.remove_suffix(ch.len);
    }
    return text;
}

size_t find_space(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c > 0x20 && c < 0x80) {  // printable ASCII, the usual case
            ++i;
            continue;
        }
        text::Utf8Char ch = text::utf8_char_at(text, i);
        if (ch.valid && is_space(ch.cp)) return i;
        i += ch.len;
    }
    return std::string_view::npos;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if ((c == 0xD0) && i + 1 < out.size()) {
            auto b = static_cast<unsigned char>(out[i + 1]);
            if (b >= 0x90 && b <= 0x9F) {  // А..П -> а..п
                out[i + 1] = static_cast<char>(b + 0x20);
            } else if (b >= 0xA0 && b <= 0xAF) {  // Р..Я -> р..я
                out[i] = static_cast<char>(0xD1);
                out[i + 1] = static_cast<char>(b - 0x20);
            } else if (b >= 0x80 && b <= 0x8F) {  // Ѐ..Џ -> ѐ..џ
                out[i] = static_cast<char>(0xD1);
                out[i + 1] = static_cast<char>(b + 0x10);
            }
            ++i;
        }
    }
    return out;
}

std::optional<long long> parse_int(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned long long value = 0;
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    bool last_digit = false;
    for (char c : text) {
        if (c == '_') {
            if (!last_digit) return std::nullopt;
            last_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
        last_digit = true;
    }
    if (!last_digit) return std::nullopt;
    if (negative) return value == limit ? LLONG_MIN : -static_cast<long long>(value);
    return static_cast<long long>(value);
}

std::optional<std::string> b64decode_lenient(std::string_view text) {
    text = trim(text);
    size_t ascii = 0;
    while (ascii + 8 <= text.size() && !(load8(text.data() + ascii) & 0x8080808080808080ull))
        ascii += 8;
    for (size_t i = ascii; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
    // The padding rule counts every character, stray ones and line breaks included.
    const size_t total = text.size() + (4 - text.size() % 4) % 4;
    std::string out;
    out.reserve(total / 4 * 3);
    int quad = 0, pads = 0;
    unsigned left = 0;
    for (size_t i = 0; i < total; ++i) {
        // Four data characters at a group's start make three bytes at once; anything else
        // (padding, stray characters, the end) goes the careful way below.
        while (quad == 0 && i + 4 <= text.size()) {
            const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
            unsigned a = B64[p[0]], b = B64[p[1]], c = B64[p[2]], d = B64[p[3]];
            if ((a | b | c | d) >= 64) break;
            unsigned n = (a << 18) | (b << 12) | (c << 6) | d;
            const char bytes[3] = {static_cast<char>(n >> 16), static_cast<char>((n >> 8) & 0xFF),
                                   static_cast<char>(n & 0xFF)};
            out.append(bytes, 3);
            pads = 0;
            i += 4;
        }
        if (i >= total) break;
        char c = i < text.size() ? text[i] : '=';
        if (c == '=') {
            // A "=" closes a group only once it holds two data characters; two "=" close
            // a group of two, one closes a group of three. The group is already written.
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        unsigned v = B64[static_cast<unsigned char>(c)];
        if (v >= 64) continue;
        pads = 0;
        switch (quad) {
            case 0:
                left = v;
                quad = 1;
                break;
            case 1:
                out += static_cast<char>((left << 2) | (v >> 4));
                left = v & 0x0F;
                quad = 2;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (v >> 2));
                left = v & 0x03;
                quad = 3;
                break;
            default:
                out += static_cast<char>((left << 6) | v);
                quad = 0;
                break;
        }
    }
    if (quad != 0) return std::nullopt;
    return out;
}

std::string b64encode(std::string_view bytes, bool url_safe, bool pad) {
    const char* alphabet = url_safe
                               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    unescape_into(out, text, false);
    return out;
}

QueryParams::QueryParams(std::string_view query) {
    constexpr std::string_view ESCAPED_AMP = "&amp;";
    text_.reserve(query.size());
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (amp == std::string_view::npos) {
            query = {};
        } else {
            query.remove_prefix(amp);
            query.remove_prefix(query.starts_with(ESCAPED_AMP) ? ESCAPED_AMP.size() : 1);
        }
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
        const size_t name_start = text_.size();
        unescape_into(text_, pair.substr(0, eq), true);
        const size_t value_start = text_.size();
        unescape_into(text_, pair.substr(eq + 1), true);
        push(name_start, value_start);
    }
}

void QueryParams::push(std::size_t name_start, std::size_t value_start) {
    // An empty value reads as absent. A later value of a name already here is kept but never
    // read: get() answers with the first. No search here, or a link with tens of thousands of
    // parameters would take a search for each of them.
    if (text_.size() == value_start) {
        text_.resize(name_start);
        return;
    }
    items_.push_back({static_cast<std::uint32_t>(name_start),
                      static_cast<std::uint32_t>(value_start - name_start),
                      static_cast<std::uint32_t>(value_start),
                      static_cast<std::uint32_t>(text_.size() - value_start)});
}

std::string_view QueryParams::get(std::string_view name) const {
    for (const Item& item : items_)
        if (std::string_view(text_.data() + item.name, item.name_size) == name)
            return std::string_view(text_.data() + item.value, item.value_size);
    return {};
}

void QueryParams::add(std::string_view name, std::string_view value) {
    const size_t name_start = text_.size();
    text_.append(name);
    const size_t value_start = text_.size();
    text_.append(value);
    push(name_start, value_start);
}

bool LineCursor::next(std::string_view& line) {
    const size_t size = text_.size();
    if (pos_ >= size) return false;
    const size_t start = pos_;
    for (size_t i = start; i < size; ++i) {
        // Printable ASCII eight bytes at a time: a link line holds nothing else.
        while (i + 8 <= size && !has_control_or_high(load8(text_.data() + i))) i += 8;
        if (i >= size) break;
        auto c = static_cast<unsigned char>(text_[i]);
        if (!BREAK_STARTS[c]) continue;
        size_t next = 0;
        if (c == '\r') {
            next = (i + 1 < size && text_[i + 1] == '\n') ? i + 2 : i + 1;
        } else if (c == 0xC2) {
            if (i + 1 < size && static_cast<unsigned char>(text_[i + 1]) == 0x85) next = i + 2;
        } else if (c == 0xE2) {
            if (i + 2 < size && static_cast<unsigned char>(text_[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text_[i + 2]) == 0xA8 ||
                 static_cast<unsigned char>(text_[i + 2]) == 0xA9))
                next = i + 3;
        } else {
            next = i + 1;
        }
        if (next == 0) continue;
        line = text_.substr(start, i - start);
        pos_ = next;
        return true;
    }
    line = text_.substr(start);
    pos_ = size;
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    LineCursor cursor(text);
    for (std::string_view line; cursor.next(line);) lines.push_back(line);
    return lines;
}

}  // namespace larkway::sources
