#include "sources/parsers.h"

// Placeholder so the library links while the parsers are being written.
namespace larkway::sources {

std::optional<Node> parse_uri(std::string_view, const std::string&) { return std::nullopt; }

std::vector<Node> parse_blob(std::string_view, const std::string&) { return {}; }

}  // namespace larkway::sources
