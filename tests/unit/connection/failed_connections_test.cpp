// Reading the passive sign: which of the engine's log lines are failed connections through
// the pool (lines as the real engine writes them), the reader that follows the growing log,
// and the burst over a sliding window.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "connection/failover/failed_connections.h"
#include "core/files.h"
#include "core/paths.h"
#include "temp_home.h"

namespace larkway::connection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PoolFailureLine, TellsFailedConnectionsFromOtherLines) {
    const std::string head = "+0000 2026-12-31 07:29:30 ERROR [3463482706 2ms] ";
    const struct {
        std::string line;
        bool failure;
    } cases[] = {
        {head + "connection: open connection to example.com:443 using outbound/urltest[auto]: "
                "dial tcp 127.10.1.3:43149: connect: connection refused",
         true},
        {head + "connection: open packet connection to 1.1.1.1:53 using outbound/urltest[auto]: "
                "i/o timeout",
         true},
        // A QUIC node's server passes its own failure back.
        {head + "connection: connection download closed: remote error: open connection to "
                "127.0.0.1:43067 using outbound/socks[o2]: read: connection reset by peer",
         true},
        {head + "connection: connection upload handshake: EOF", true},
        {"+0000 2026-12-31 07:29:30 WARN [1 0ms] connection: open connection to a:1 using "
         "outbound/urltest[auto]: timeout",
         true},
        // The same words below warn level, and lines of other kinds, are none.
        {"+0000 2026-12-31 07:29:30 DEBUG [1 0ms] connection: open connection to a:1", false},
        {"+0000 2026-12-31 07:29:30 INFO [1 0ms] inbound/mixed[in]: inbound connection to a:1",
         false},
        {"+0000 2026-12-31 07:29:30 WARN router: something about rules", false},
        {head + "inbound/mixed[in]: process connection from 127.0.0.1:37952: (rejected | Get "
                "\"http://127.0.0.1:38185/generate_204\": http: server closed idle connection)",
         false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_pool_failure(c.line), c.failure) << c.line;
}

class EngineLogReaderTest : public ::testing::Test {
  protected:
    void append(const std::string& text) {
        std::FILE* f = std::fopen(file.string().c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    test::TempHome home;
    fs::path file = paths::app_dir() / "engine.log";
    const std::string failure =
        "+0000 2026-12-31 07:29:30 ERROR [1 2ms] connection: open connection to a:1 using "
        "outbound/urltest[auto]: refused\n";
    const std::string other = "+0000 2026-12-31 07:29:30 INFO [1 2ms] inbound/mixed[in]: ok\n";
};

TEST_F(EngineLogReaderTest, CountsOnlyWhatWasWrittenSinceItLastRead) {
    append(failure + failure);  // the past, before the reader
    EngineLogReader reader(file);
    EXPECT_EQ(reader.new_failures(), 0u);
    append(failure + other + failure);
    EXPECT_EQ(reader.new_failures(), 2u);
    EXPECT_EQ(reader.new_failures(), 0u);
    // A line still being written is counted once it is whole.
    const std::string half = failure.substr(0, 40);
    append(half);
    EXPECT_EQ(reader.new_failures(), 0u);
    append(failure.substr(40));
    EXPECT_EQ(reader.new_failures(), 1u);
    // Skipped: what the watch's own probes made.
    append(failure);
    reader.skip_to_end();
    EXPECT_EQ(reader.new_failures(), 0u);
}

TEST_F(EngineLogReaderTest, ALogThatStartsOverOrIsMissingIsReadFromItsStart) {
    EngineLogReader missing(file);  // no log yet
    EXPECT_EQ(missing.new_failures(), 0u);
    append(failure);
    EXPECT_EQ(missing.new_failures(), 1u);  // the engine's first lines count

    append(other + other + other);
    EngineLogReader reader(file);
    // A new engine starts the log over: shorter than where the reader was.
    files::write_atomic(file, failure);
    EXPECT_EQ(reader.new_failures(), 1u);
    fs::remove(file);
    EXPECT_EQ(reader.new_failures(), 0u);
    append(failure + failure);
    EXPECT_EQ(reader.new_failures(), 2u);
}

TEST(FailureBurst, IsThresholdFailuresWithinTheWindow) {
    using Clock = FailureBurst::Clock;
    const Clock::time_point t0{};
    FailureBurst burst({.threshold = 3, .window = 10s});
    EXPECT_FALSE(burst.add(0, t0));
    EXPECT_FALSE(burst.add(2, t0));
    EXPECT_TRUE(burst.add(1, t0 + 9s));
    burst.clear();
    // Spread out: never three within ten seconds.
    EXPECT_FALSE(burst.add(1, t0 + 20s));
    EXPECT_FALSE(burst.add(1, t0 + 26s));
    EXPECT_FALSE(burst.add(1, t0 + 31s));  // the one at 20 s has left the window
    EXPECT_TRUE(burst.add(1, t0 + 32s));
    burst.clear();
    EXPECT_TRUE(burst.add(50, t0 + 40s));  // a flood at once
    burst.clear();
    EXPECT_FALSE(burst.add(0, t0 + 41s));
}

}  // namespace
}  // namespace larkway::connection
