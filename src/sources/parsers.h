// Share links (vmess, vless, trojan, ss, hysteria2/hy2) and subscription texts, plain or
// base64, turned into nodes whose outbound is ready for the engine. Tolerant by rule: a link
// that cannot be understood is skipped with one debug log line; nothing here ever throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace larkway::sources {

// One link; absent for an unknown scheme or a link that cannot be understood.
std::optional<Node> parse_uri(std::string_view uri, const std::string& source = {});

// Every node of a subscription text, in the order of its lines. Never fails.
std::vector<Node> parse_blob(std::string_view text, const std::string& source = {});

}  // namespace larkway::sources
