// Text handling under the share-link parsers: UTF-8 reading with replacement, Unicode
// trimming, the lenient base64 decoding, percent and form decoding, and line splitting.
// Everything here works on UTF-8 bytes and never throws on malformed input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace larkway::sources {

// The UTF-8 helpers live in core (the engine and the API read outside bytes too).
using text::utf8_prefix;
using text::utf8_replace;
using text::utf8_valid;

// Unicode white space (spaces, tabs, line breaks, no-break spaces and the like) removed at
// both ends.
std::string_view trim(std::string_view text);

// The byte offset of the first Unicode white-space character, or npos.
size_t find_space(std::string_view text);

// ASCII and Cyrillic capitals lower-cased; everything else unchanged.
std::string lower(std::string_view text);

// A whole number written the way people write one: white space around it, an optional
// sign, ASCII digits with single underscores between them. Absent when it is not one or
// does not fit in 64 bits.
std::optional<long long> parse_int(std::string_view text);

// Standard or URL-safe base64, padded or not, with stray characters skipped. Absent when
// the text holds a non-ASCII character or ends inside a group that no padding closed.
// Decoding stops at a padding run that closes a group: whatever follows is not data.
std::optional<std::string> b64decode_lenient(std::string_view text);

// Standard (or URL-safe) base64 of the bytes, with or without padding.
std::string b64encode(std::string_view bytes, bool url_safe = false, bool pad = true);

// Each escape of "%" and two hexadecimal digits becomes its byte and the bytes are read as
// UTF-8 with replacement; malformed escapes stay as written, "+" stays "+".
std::string percent_decode(std::string_view text);

// The query parameters of a link, decoded as a form: first value of a name wins, pairs
// without "=" or with an empty value are dropped, so an empty parameter reads as absent.
// An HTML-escaped separator ("&amp;", left by lists copied out of web pages) separates
// like "&".
class QueryParams {
  public:
    QueryParams() = default;
    explicit QueryParams(std::string_view query);

    // The value, or empty when absent.
    std::string_view get(std::string_view name) const;
    // Adds a value unless the name is already there or the value is empty.
    void add(std::string_view name, std::string_view value);

  private:
    // Where a decoded name and its value lie in text_.
    struct Item {
        std::uint32_t name, name_size, value, value_size;
    };
    void push(std::size_t name_start, std::size_t value_start);

    // Every name and value decoded one after another into one buffer: a link's dozen
    // parameters cost one allocation, not two each. A look-up is a scan for the first match,
    // so adding never searches and a link with 100,000 parameters costs one pass per look-up.
    std::string text_;
    std::vector<Item> items_;
};

// Lines of a text one at a time, cut as split_lines cuts them, without a list of them all.
class LineCursor {
  public:
    explicit LineCursor(std::string_view text) : text_(text) {}
    // The next line into `line`; false after the last one.
    bool next(std::string_view& line);

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The text cut at every line break a Unicode text knows (LF, CR, CRLF, VT, FF, 0x1C-0x1E,
// U+0085, U+2028, U+2029).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace larkway::sources
