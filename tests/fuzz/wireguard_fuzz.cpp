// WireGuard files from anywhere (a provider, a forum, a damaged download): parsing either
// gives a profile or says what is wrong, never crashes; a profile must survive its own file
// and give an endpoint the engine document can hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection/second_hop.h"
#include "core/errors.h"
#include "core/json_text.h"

namespace second_hop = larkway::connection::second_hop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        second_hop::Profile profile = second_hop::parse_conf(text, "fuzz.conf");
        if (profile.addresses.empty() || profile.peer_port <= 0 || profile.peer_port > 65535 ||
            profile.mtu <= 0 || profile.mtu > second_hop::DEFAULT_MTU)
            std::abort();
        larkway::json_text::compact_ascii(profile.endpoint("auto"));
        // The profile file is written as JSON text and read back.
        std::string file = larkway::json_text::indented(profile.to_json(), 1);
        auto again = second_hop::Profile::from_json(larkway::json_text::parse_or_discarded(file));
        if (!again || !(*again == profile)) std::abort();
    } catch (const larkway::SecondHopError&) {
        // A file that is not a usable configuration: said, not crashed.
    }
    return 0;
}
