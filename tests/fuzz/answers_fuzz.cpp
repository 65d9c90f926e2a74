// Answers from outside the program: geolocation services, GitHub's search, jsDelivr's
// listings, a list's body with its declared charset, `ps` and /proc output, the engine's
// version text, SOCKS5 replies and the STUN endpoint value. None may crash a reader.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "engine/install.h"
#include "engine/process_guard.h"
#include "fuzz_home.h"
#include "probing/tester.h"
#include "probing/tester_udp.h"
#include "sources/discovery.h"
#include "sources/fetchers.h"
#include "sources/parsers_text.h"

using namespace larkway;

namespace {

// The input cut in two at its first NUL (or whole, and empty).
std::pair<std::string, std::string> halves(const std::string& text) {
    size_t cut = text.find('\0');
    if (cut == std::string::npos) return {text, {}};
    return {text.substr(0, cut), text.substr(cut + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 9) {
        case 0:
        case 1: {
            auto found = data[0] % 9 == 0
                             ? probing::detail::geo_answer(text, "query", "countryCode")
                             : probing::detail::geo_answer(text, "ip", "country");
            if (found && found->first.empty()) std::abort();  // an answer names an address
            break;
        }
        case 2:
            try {
                for (const auto& repo : sources::detail::search_answer(text, "fuzz"))
                    if (repo.full_name.empty() || repo.branch.empty()) std::abort();
            } catch (const IoError&) {
            }
            break;
        case 3:
            try {
                auto paths = sources::detail::listing_answer(text);
                if (paths.size() > sources::FILES_PER_REPO) std::abort();
            } catch (const IoError&) {
            }
            break;
        case 4: {
            auto [content_type, body] = halves(text);
            std::string decoded = sources::decode_body(body, content_type);
            if (!sources::utf8_valid(decoded)) std::abort();
            break;
        }
        case 5:
            (void)engine::process_guard::detail::parse_ps(text);
            (void)engine::process_guard::detail::parse_proc_stat(text);
            break;
        case 6: {
            auto [out, err] = halves(text);
            std::string line = engine::detail::version_line(out, err);
            if (line.find('\n') != std::string::npos) std::abort();
            break;
        }
        case 7: {
            std::array<uint8_t, 10> reply{};
            std::memcpy(reply.data(), text.data(), std::min(text.size(), reply.size()));
            (void)probing::udp::relay_port(reply);
            break;
        }
        default: {
            auto [host, port] = probing::udp::stun_target(text);
            if (port == 0) std::abort();
            break;
        }
    }
    return 0;
}
