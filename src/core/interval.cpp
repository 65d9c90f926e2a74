#include "core/interval.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/errors.h"
#include "core/logs.h"
#include "core/text.h"

namespace larkway {
namespace {

// A decimal number with nothing else around it.
std::optional<double> number_of(std::string_view text) {
    text = text::trim(text);
    if (text.empty()) return std::nullopt;
    std::string copy(text);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    // strtod also reads hexadecimal and "inf"/"nan"; people write decimals.
    for (char c : copy)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'))
            return std::nullopt;
    return value;
}

}  // namespace

Interval Interval::parse(std::string_view written) {
    std::string t = text::lower(text::trim(written));
    double unit = 60;
    if (!t.empty() && (t.back() == 's' || t.back() == 'm' || t.back() == 'h')) {
        unit = t.back() == 's' ? 1 : t.back() == 'm' ? 60 : 3600;
        t.pop_back();
    }
    std::optional<double> number = number_of(t);
    if (!number)
        throw ArgumentError("непонятный интервал: '" + std::string(written) +
                            "' (пример: 30m, 2h, 90s)");
    const double seconds = std::trunc(*number * unit);
    const long long whole = !(seconds >= 60) ? 60
                            : seconds > 1e9  ? 1'000'000'000
                                             : static_cast<long long>(seconds);
    return {std::string(written), std::chrono::seconds(whole)};
}

Interval Interval::parse_or_default(std::string_view written) {
    try {
        return parse(written);
    } catch (const ArgumentError& e) {
        const Interval fallback;
        logs::get("scheduler").warning(std::string(e.what()) + " — беру " + fallback.text);
        return {std::string(written), fallback.duration};
    }
}

}  // namespace larkway
