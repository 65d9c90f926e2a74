#include "testing/host_names.h"

#ifdef _WIN32
#include "engine/system_windows.h"
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstdint>
#include <vector>

namespace larkway::testing {
namespace {

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Code points of a UTF-8 text; nothing for a malformed one.
std::optional<std::vector<uint32_t>> decode_utf8(const std::string& text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return std::nullopt;
        }
        if (i + extra >= text.size()) return std::nullopt;
        for (size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr uint32_t MIN_FOR[] = {0, 0x80, 0x800, 0x10000};
        if (cp < MIN_FOR[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// Spaces, controls and invisible separators have no place in a name the resolver is asked.
bool forbidden_code_point(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;
    switch (cp) {
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            return (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0xFFF9 && cp <= 0xFFFF);
    }
}

bool is_label_dot(uint32_t cp) {
    return cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61;
}

// RFC 3492 Punycode of one label; nothing on overflow.
std::optional<std::string> punycode(const std::vector<uint32_t>& input) {
    constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    std::string out;
    for (uint32_t cp : input)
        if (cp < 0x80) out += static_cast<char>(cp);
    uint32_t handled = static_cast<uint32_t>(out.size());
    const uint32_t basic = handled;
    if (basic > 0) out += '-';
    uint32_t n = 0x80, delta = 0, bias = 72;
    while (handled < input.size()) {
        uint32_t m = UINT32_MAX;
        for (uint32_t cp : input)
            if (cp >= n && cp < m) m = cp;
        if (static_cast<uint64_t>(m - n) * (handled + 1) + delta > UINT32_MAX) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (uint32_t cp : input) {
            if (cp < n && ++delta == 0) return std::nullopt;
            if (cp != n) continue;
            uint32_t q = delta;
            for (uint32_t k = base;; k += base) {
                uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
                if (q < t) break;
                out += digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

}  // namespace

// The ASCII form the resolver is asked for: IP literals as they are, names label by label
// (non-ASCII labels in their "xn--" form); nothing when the name cannot be encoded.
std::optional<std::string> encode_host(const std::string& host) {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return std::nullopt;
    if (is_ip_literal(h)) return h;
    auto cps = decode_utf8(h);
    if (!cps) return std::nullopt;

    std::vector<std::vector<uint32_t>> labels(1);
    for (uint32_t cp : *cps) {
        if (is_label_dot(cp))
            labels.emplace_back();
        else
            labels.back().push_back(cp);
    }
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();  // a trailing dot

    std::string out;
    for (const auto& label : labels) {
        if (label.empty()) return std::nullopt;
        bool ascii = std::all_of(label.begin(), label.end(), [](uint32_t c) { return c < 0x80; });
        std::string encoded;
        if (ascii) {
            for (uint32_t c : label) {
                bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
                if (!ok) return std::nullopt;
                encoded += static_cast<char>(c);
            }
        } else {
            std::vector<uint32_t> lowered;
            for (uint32_t c : label) {
                if (forbidden_code_point(c)) return std::nullopt;
                if (c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_'))
                    return std::nullopt;
                lowered.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
            }
            auto code = punycode(lowered);
            if (!code) return std::nullopt;
            encoded = "xn--" + *code;
        }
        if (encoded.size() > 63) return std::nullopt;
        if (!out.empty()) out += '.';
        out += encoded;
    }
    if (out.size() > 253) return std::nullopt;
    return out;
}

}  // namespace larkway::testing
