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

// One link's node, or why it gives none: "reason" or "reason: detail", where the reason is
// the same text for every link refused for the same cause (so that skipped links can be
// counted by cause) and the detail names what this link holds.
struct LinkOutcome {
    std::optional<Node> node;
    std::string why;  // empty when there is a node
};

LinkOutcome parse_link(std::string_view uri, const std::string& source = {});

// One link; absent for an unknown scheme or a link that cannot be understood.
std::optional<Node> parse_uri(std::string_view uri, const std::string& source = {});

// Every node of a subscription text, in the order of its lines. Never fails.
std::vector<Node> parse_blob(std::string_view text, const std::string& source = {});

// The lines of a subscription text that parse_blob hands to parse_uri: the text base64-
// decoded when it holds no link near its start, cut into lines, each trimmed, empty lines
// and "#" comments left out. Lets a caller count what was skipped.
std::vector<std::string> blob_lines(std::string_view text);

}  // namespace larkway::sources
