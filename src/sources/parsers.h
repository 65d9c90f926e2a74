// Share links (vmess, vless, trojan, ss, hysteria2/hy2) and subscription texts, plain or
// base64, turned into nodes whose outbound is ready for the engine. Tolerant by rule: a link
// that cannot be understood is skipped with one debug log line; nothing here ever throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Links that gave no node, counted by reason (the text of `why` before its first ": "), each
// reason with the first few distinct details of its links.
class SkippedLinks {
  public:
    static constexpr std::size_t DETAILS_KEPT = 3;

    struct Reason {
        std::string reason;
        std::size_t count = 0;
        std::vector<std::string> details;  // at most DETAILS_KEPT, in order of appearance
        bool more_details = false;         // others were left out
    };

    void add(std::string_view why);
    void merge(const SkippedLinks& other);
    std::size_t total() const { return total_; }
    // Most frequent first; equal counts in order of first appearance.
    std::vector<Reason> by_count() const;

  private:
    Reason& find_or_add(std::string_view reason);
    void add_detail(Reason& reason, std::string_view detail);
    std::vector<Reason> reasons_;
    std::unordered_map<std::string, std::size_t> index_;  // reason -> place in reasons_
    std::size_t total_ = 0;
};

// Every node of a subscription text, in the order of its lines. Never fails. With `skipped`,
// every line that holds "://" and gives no node is counted there (a list's separators and
// leftovers, such as "=====", are no lost links).
std::vector<Node> parse_blob(std::string_view text, const std::string& source = {},
                             SkippedLinks* skipped = nullptr);

// The lines of a subscription text that parse_blob hands to parse_uri: the text base64-
// decoded when it holds no link near its start, cut into lines, each trimmed, empty lines
// and "#" comments left out. Lets a caller count what was skipped.
std::vector<std::string> blob_lines(std::string_view text);

}  // namespace larkway::sources
