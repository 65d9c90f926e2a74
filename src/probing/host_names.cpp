#include "probing/host_names.h"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/ip_address.h"
#include "core/text.h"

namespace larkway::probing {
namespace {

bool is_ip_literal(const std::string& host) {
    return parse_ip(host).has_value();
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

// A non-ASCII label in its "xn--" form by the IDNA rules browsers use (UTS #46 mapping,
// non-transitional, NFC), through libidn2; nothing when the label is not a valid name.
std::optional<std::string> idna_label(const std::vector<uint32_t>& label) {
    std::string utf8;
    for (uint32_t cp : label) text::append_utf8(utf8, cp);
    char* ascii = nullptr;
    int rc = idn2_to_ascii_8z(utf8.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !ascii) {
        idn2_free(ascii);
        return std::nullopt;
    }
    std::string out(ascii);
    idn2_free(ascii);
    // One label in, one label out: a mapping that made a dot would change the name's shape.
    if (out.empty() || out.find('.') != std::string::npos) return std::nullopt;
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
            auto code = idna_label(lowered);
            if (!code) return std::nullopt;
            encoded = *code;
        }
        if (encoded.size() > 63) return std::nullopt;
        if (!out.empty()) out += '.';
        out += encoded;
    }
    if (out.size() > 253) return std::nullopt;
    return out;
}

}  // namespace larkway::probing
