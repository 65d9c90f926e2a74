// The exact JSON text forms the application writes: the canonical form of node keys,
// the one-line cache form, indented files and the engine's temporary documents.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace larkway {

// Every record whose key order matters keeps insertion order.
using Json = nlohmann::ordered_json;

namespace json_text {

// Sorted keys at every level, ", " and ": ", non-ASCII as itself. Throws
// nlohmann::json::type_error when a string is not valid UTF-8.
std::string canonical(const Json& value);

// One line, ", " and ": ", keys in their own order, non-ASCII as itself (results.json).
std::string spaced(const Json& value);

// Indented by `indent` spaces, "," at line ends and ": ", non-ASCII as itself.
std::string indented(const Json& value, int indent);

// No whitespace, non-ASCII written as \u escapes (temporary engine documents).
std::string compact_ascii(const Json& value);

// How deep outside JSON may nest. Everything recursive over a value (copies, dumps, the
// node key) stays far from the stack's end below this; no file or answer we read nests
// more than a handful of levels.
inline constexpr int MAX_DEPTH = 64;

// Parses text; returns a discarded value (is_discarded()) instead of throwing: for text
// that is not JSON and for JSON nested deeper than MAX_DEPTH. Objects are built in linear
// time whatever their size (a repeated key keeps its first place and its last value).
Json parse_or_discarded(std::string_view text);

}  // namespace json_text
}  // namespace larkway
