// Text from outside (node names, addresses, errors) made safe for a terminal: a list
// publisher must not be able to clear the user's screen or retitle the window through a
// node name, so control characters are shown as escapes instead of being sent raw.
#pragma once

#include <string>
#include <string_view>

namespace larkway::cli {

// The text with every control character (C0, DEL, C1) written as an escape ("\x1b",
// "\u009b") and invalid UTF-8 replaced by U+FFFD.
std::string shown(std::string_view text);

// A line of JSON text with DEL and the C1 controls, which JSON leaves raw, written as \u
// escapes; it stays the same JSON.
std::string shown_json(std::string_view json_line);

}  // namespace larkway::cli
