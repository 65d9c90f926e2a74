// A rescan interval as the settings hold it: the text as the user wrote it ("30m", "2h",
// "90s", "45" for minutes, "1.5h") and the duration it names. The text is what the file and
// the page show; the program waits the duration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace larkway {

struct Interval {
    std::string text = "30m";
    std::chrono::seconds duration = std::chrono::minutes(30);

    // "30m" → 30 min, "2h" → 2 h, "90s" → 90 s, "45" (minutes) → 45 min, "1.5h" → 90 min;
    // at least a minute. ArgumentError when the text holds no number.
    static Interval parse(std::string_view text);
    // The same, for a stored setting: an unusable text keeps its text but names the default
    // duration, with a warning in the log instead of an error, so a hand-edited settings file
    // cannot stop the application.
    static Interval parse_or_default(std::string_view text);

    bool operator==(const Interval&) const = default;
};

}  // namespace larkway
