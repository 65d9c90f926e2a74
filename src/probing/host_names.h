// Host names as the system's resolver is asked for them: the reachability probe resolves a
// node's server itself, and a name in any script must reach the resolver in its ASCII form.
#pragma once

#include <optional>
#include <string>

namespace larkway::probing {

// The ASCII form the resolver is asked for: IP literals as they are (brackets dropped), names
// label by label (non-ASCII labels in their "xn--" form); nothing when the name cannot be
// encoded (spaces or controls, an empty label, a label over 63 bytes, a name over 253).
std::optional<std::string> encode_host(const std::string& host);

}  // namespace larkway::probing
