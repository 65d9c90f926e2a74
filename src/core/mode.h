// How a connection carries traffic: through a local proxy port (the system proxy or the
// browser extension points at it) or through a TUN adapter that takes the whole computer's
// traffic. The text form is what the settings, the session record and the API hold.
#pragma once

#include <optional>
#include <string_view>

namespace larkway {

enum class Mode { proxy, tun };

// "proxy" or "tun".
constexpr const char* mode_text(Mode mode) {
    return mode == Mode::tun ? "tun" : "proxy";
}

// The mode a stored or requested text names; nothing for any other text (the caller keeps
// its default or refuses the request).
constexpr std::optional<Mode> parse_mode(std::string_view text) {
    if (text == "proxy") return Mode::proxy;
    if (text == "tun") return Mode::tun;
    return std::nullopt;
}

}  // namespace larkway
