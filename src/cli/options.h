// The values of the command line's options, each checked in one place: --port, --country,
// --limit, -n and --hold read through these in every subcommand.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace larkway::cli {

// The whole text as a number of type T; nothing for any other text ("", "12x", " 1").
template <typename T>
std::optional<T> number_option(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A TCP port, 1 to 65535.
std::optional<int> port_option(std::string_view text);

// A two-letter country code, upper-cased ("de" → "DE").
std::optional<std::string> country_option(std::string_view text);

}  // namespace larkway::cli
