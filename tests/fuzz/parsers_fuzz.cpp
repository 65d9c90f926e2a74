// Share links and subscription texts from anywhere: parsing must never crash, and every node
// it yields must hash and serialise (the key and every stored form need valid UTF-8).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/models.h"
#include "fuzz_home.h"
#include "sources/parsers.h"
#include "sources/parsers_text.h"

namespace {

using larkway::Node;
namespace sources = larkway::sources;

void exercise(const Node& node) {
    std::string key = node.key();
    if (key.size() != 16) std::abort();
    std::string text = larkway::json_text::spaced(node.to_dict());
    larkway::json_text::compact_ascii(node.tagged("proxy-0"));
    larkway::json_text::indented(node.outbound, 2);
    (void)node.security();
    (void)node.protection();
    (void)node.transport();
    (void)node.endpoint();
    // What was written must read back as the same outbound.
    if (larkway::Json::parse(text)["outbound"] != node.outbound) std::abort();
    if (node.tagged("x").contains("tag") == false || node.outbound.contains("tag")) std::abort();
}

// Prefixes that steer the input into one parser; the vmess and old shadowsocks forms get
// their payload base64-encoded, which random bytes would rarely manage by themselves.
std::string steer(uint8_t selector, std::string_view rest) {
    switch (selector % 10) {
        case 0:
            return "vless://" + std::string(rest);
        case 1:
            return "trojan://" + std::string(rest);
        case 2:
            return "ss://" + std::string(rest);
        case 3:
            return "hysteria2://" + std::string(rest);
        case 4:
            return "hy2://" + std::string(rest);
        case 5:
            return "vmess://" + std::string(rest);
        case 6:
            return "vmess://" + sources::b64encode(rest);
        case 7:
            return "ss://" + sources::b64encode(rest, true, false);
        case 8:
            return sources::b64encode(rest);  // a whole blob in base64
        default:
            return std::string(rest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A skipped link writes a debug line through the application log, which lives in the
    // app folder: keep it out of the real one.
    larkway::fuzz::make_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Outside JSON as the parsers and the app folder read it: whatever is accepted can be
    // copied and written without running off the stack.
    larkway::Json doc = larkway::json_text::parse_or_discarded(input);
    if (!doc.is_discarded()) {
        larkway::Json copy = doc;
        larkway::json_text::spaced(copy);
    }
    sources::SkippedLinks skipped;
    for (const Node& node : sources::parse_blob(input, "fuzz", &skipped)) exercise(node);
    std::size_t counted = 0;
    for (const auto& reason : skipped.by_count()) {
        counted += reason.count;
        if (reason.details.size() > sources::SkippedLinks::DETAILS_KEPT) std::abort();
    }
    if (counted != skipped.total()) std::abort();
    if (size > 0) {
        std::string steered = steer(data[0], input.substr(1));
        if (auto node = sources::parse_uri(steered)) exercise(*node);
        for (const Node& node : sources::parse_blob(steered)) exercise(node);
    }
    return 0;
}
