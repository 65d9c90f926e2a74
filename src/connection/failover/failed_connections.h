// The passive sign of a dead pool: the engine writes each connection it could not carry to its
// log (at warn level and above, naming the outbound and the error). The health watch reads the
// log as it grows; a burst of such failures of the user's own traffic makes it check at once
// instead of at the end of its interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkway::connection {

// Whether one line of the engine's log reports a connection through the pool that failed:
// one that could not be opened, or broke at its start, at warn level or above. Ends of
// connections the user closed, and lines of the engine's own start, are none.
bool is_pool_failure(std::string_view line);

// Reads the engine's log from where it was last read (from its end at the start: what came
// before belongs to the past). A log that shrank (the engine's log starts over) is read from
// its beginning.
class EngineLogReader {
  public:
    explicit EngineLogReader(std::filesystem::path file);
    // The failures among the lines written since the last call (a partly written last line is
    // left for the next call).
    std::size_t new_failures();
    // Forgets what is written up to now.
    void skip_to_end();

  private:
    std::filesystem::path file_;
    std::uintmax_t offset_ = 0;
    std::string partial_;
};

// Failures counted over a sliding window: a burst is `threshold` of them within `window`.
class FailureBurst {
  public:
    using Clock = std::chrono::steady_clock;
    struct Rules {
        std::size_t threshold = 3;
        std::chrono::duration<double> window = std::chrono::seconds(10);
    };

    FailureBurst() = default;
    explicit FailureBurst(Rules rules) : rules_(rules) {}

    // Adds `count` failures seen at `now`; true when the window holds a burst.
    bool add(std::size_t count, Clock::time_point now);
    void clear() { seen_.clear(); }

  private:
    Rules rules_;
    std::deque<Clock::time_point> seen_;
};

}  // namespace larkway::connection
