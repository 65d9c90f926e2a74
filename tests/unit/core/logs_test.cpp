#include "core/logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/concurrency.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "temp_home.h"

namespace larkway::logs {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    return files::read(path).value_or("");
}

std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_text(paths::log_file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int count_containing(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

TEST(LogFormat, LevelAndNameArePaddedAndSeparatedBySingleSpaces) {
    struct Case {
        Level level;
        std::string logger, message, expected_tail;
    };
    const std::vector<Case> cases = {
        {Level::Warning, "larkway.watchdog", "пул не отвечает",
         "WARNING larkway.watchdog пул не отвечает"},
        {Level::Info, "larkway.app", "готово", "INFO    larkway.app готово"},
        {Level::Error, "short", "x", "ERROR   short      x"},
        {Level::Debug, "larkway.parsers", "", "DEBUG   larkway.parsers "},
    };
    for (const Case& c : cases) {
        std::string line = format_line(c.level, c.logger, c.message);
        EXPECT_TRUE(std::regex_match(line, std::regex(kStamp + " .*"))) << line;
        EXPECT_EQ(line.substr(20), c.expected_tail);
    }
}

TEST(Log, WritesTheStartUpLinesOnceAndDropsDebug) {
    test::TempHome home;
    const Logger& watchdog = get("watchdog");
    get("watchdog");
    setup();
    watchdog.warning("пул не отвечает");
    get("parsers").debug("не разобрал vmess://...");
    get("parsers").info("разобрал 3");

    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + " INFO    larkway.logs ={60}")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + " INFO    larkway.logs запуск: .+, "
                                                               "собран в \\.exe: нет")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2],
                                 std::regex(kStamp + " WARNING larkway.watchdog пул не отвечает")))
        << lines[2];
    EXPECT_EQ(count_containing(lines, "не разобрал"), 0);
    EXPECT_EQ(count_containing(lines, "разобрал 3"), 1);
}

TEST(Log, ChildLoggersWriteOnlyOnceTheLogIsSetUp) {
    test::TempHome home;
    child("thread").error("до настройки");
    EXPECT_FALSE(is_set_up());
    EXPECT_FALSE(fs::exists(paths::log_file()));
    setup();
    child("thread").error("после настройки");
    std::vector<std::string> lines = log_lines();
    EXPECT_EQ(count_containing(lines, "до настройки"), 0);
    EXPECT_EQ(count_containing(lines, "ERROR   larkway.thread после настройки"), 1);
}

TEST(Log, GetSurvivesAnAppFolderThatCannotBeMade) {
    test::TempHome home;
    const fs::path blocker = home.path() / "file";
    std::ofstream(blocker) << "x";
    setenv("LARKWAY_HOME", (blocker / "larkway").c_str(), 1);
    EXPECT_THROW(setup(), std::exception);
    EXPECT_NO_THROW(get("app").error("никуда"));
    EXPECT_FALSE(is_set_up());
    setenv("LARKWAY_HOME", home.path().c_str(), 1);
    get("app").error("теперь в файл");
    EXPECT_EQ(count_containing(log_lines(), "теперь в файл"), 1);
}

TEST(Log, AnErrorFollowsItsMessageOnTheNextLine) {
    test::TempHome home;
    try {
        throw IoError("диск полон");
    } catch (...) {
        get("app").exception("не сохранил настройки");
    }
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("ERROR   larkway.app не сохранил настройки"),
              std::string::npos);
    EXPECT_EQ(lines.back(), "io: диск полон");
}

// Every line of this logger has a prefix of this many bytes before the message.
const std::string kRotName = "larkway.rotation";
const size_t kPrefix = 20 + 8 + kRotName.size() + 1;

// Writes one line of exactly `bytes` bytes (line feed included), marked at its start.
void write_line_of(const std::string& mark, size_t bytes) {
    std::string message = mark + std::string(bytes - kPrefix - 1 - mark.size(), 'x');
    child("rotation").warning(message);
}

std::uintmax_t size_of(const fs::path& p) {
    return fs::file_size(p);
}

fs::path copy_of(int n) {
    fs::path p = paths::log_file();
    p += "." + std::to_string(n);
    return p;
}

TEST(LogRotation, RotatesWhenTheNextLineWouldReachTheLimit) {
    test::TempHome home;
    setup();
    const fs::path log = paths::log_file();
    const auto max = static_cast<std::uintmax_t>(MAX_BYTES);
    write_line_of("A", max - 100 - size_of(log));
    write_line_of("B", 99);  // ends one byte short of the limit: stays
    EXPECT_EQ(size_of(log), max - 1);
    EXPECT_FALSE(fs::exists(copy_of(1)));

    write_line_of("C", 100);  // would pass the limit
    EXPECT_EQ(size_of(copy_of(1)), max - 1);
    EXPECT_EQ(read_text(log).substr(kPrefix, 1), "C");

    write_line_of("D", max - 200);
    write_line_of("E", 100);  // would land exactly on the limit
    EXPECT_EQ(size_of(copy_of(2)), max - 1);
    EXPECT_EQ(size_of(copy_of(1)), max - 100);
    EXPECT_EQ(size_of(log), 100u);
    EXPECT_EQ(read_text(log).substr(kPrefix, 1), "E");
}

TEST(LogRotation, KeepsTwoCopiesAndNeverRotatesAnEmptyFile) {
    test::TempHome home;
    setup();
    const fs::path log = paths::log_file();
    fs::resize_file(log, 0);
    // A line beyond the limit goes into the empty file as it is.
    write_line_of("C1", MAX_BYTES + 10);
    EXPECT_FALSE(fs::exists(copy_of(1)));
    for (const char* mark : {"C2", "C3", "C4"}) write_line_of(mark, 600'000);
    // C2 pushed C1 to .1, C3 pushed both down, C4 dropped C1 (the third rotation).
    EXPECT_FALSE(fs::exists(copy_of(3)));
    const std::vector<std::pair<fs::path, std::string>> expected = {
        {log, "C4"}, {copy_of(1), "C3"}, {copy_of(2), "C2"}};
    for (const auto& [path, mark] : expected) {
        std::string text = read_text(path);
        EXPECT_EQ(text.size(), 600'000u) << path;
        EXPECT_EQ(text.substr(kPrefix, 2), mark) << path;
    }
}

TEST(LogTail, LastLinesOfATextFile) {
    test::TempHome home;
    const fs::path file = home.path() / "sing-box.log";
    auto numbered = [](int from, int to, const char* sep) {
        std::string s;
        for (int i = from; i <= to; ++i) s += "строка " + std::to_string(i) + sep;
        return s;
    };
    struct Case {
        const char* label;
        std::string content;
        int lines;
        std::string expected;
    };
    std::string first150 = numbered(1, 150, "\n");
    first150.pop_back();
    std::string last200 = numbered(51, 250, "\n");
    last200.pop_back();
    const std::vector<Case> cases = {
        {"fewer lines than asked", numbered(1, 150, "\n"), 200, first150},
        {"more lines than asked", numbered(1, 250, "\n"), 200, last200},
        {"mixed breaks, no final break", "a\r\nb\rc\nd", 3, "b\nc\nd"},
        {"invalid bytes replaced", "ok\n\xFF\xC3(\n", 2, "ok\n\xEF\xBF\xBD\xEF\xBF\xBD("},
        {"empty file", "", 200, "(пусто)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(tail(file, c.lines), c.expected);
    }
    EXPECT_EQ(tail(home.path() / "absent.log"), "(файла нет — движок не записал ни одной ошибки)");
    EXPECT_EQ(tail(home.path()), "(не прочитать " + home.path().string() + ": Is a directory)");
}

TEST(LogThreads, AnErrorEscapingAThreadIsLoggedWithItsNameAndNotPrinted) {
    test::TempHome home;
    setup();
    testing::internal::CaptureStderr();
    start_thread("health-watch", [] { throw ConnectionError("пул умер"); }).join();
    start_thread("", [] { throw 42; }).join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::vector<std::string> lines = log_lines();
    EXPECT_EQ(count_containing(
                  lines, "ERROR   larkway.thread необработанная ошибка в потоке health-watch"),
              1);
    EXPECT_EQ(count_containing(lines, "network: пул умер"), 1);
    EXPECT_EQ(count_containing(lines, "необработанная ошибка в потоке ?"), 1);
}

}  // namespace
}  // namespace larkway::logs
