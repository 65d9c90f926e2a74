// The application log: one rotating file run/larkway.log, named loggers under the root
// "larkway", level INFO, nothing on a console. Also the tail of text files for the report.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkway::logs {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// Rotation threshold and kept copies of the log file.
inline constexpr long long MAX_BYTES = 1'000'000;
inline constexpr int BACKUP_COUNT = 2;

class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void log(Level level, std::string_view message, std::exception_ptr error = nullptr) const;
    void debug(std::string_view message) const { log(Level::Debug, message); }
    void info(std::string_view message) const { log(Level::Info, message); }
    void warning(std::string_view message) const { log(Level::Warning, message); }
    void error(std::string_view message) const { log(Level::Error, message); }
    // ERROR with the exception being handled (call inside a catch block).
    void exception(std::string_view message) const {
        log(Level::Error, message, std::current_exception());
    }

  private:
    std::string name_;
};

// Sets the log up once per process; later calls do nothing.
void setup(Level level = Level::Info);
bool is_set_up();

// The logger "larkway.{name}", setting the log up first. A failed set-up (the app folder
// cannot be made) leaves a logger that writes nothing until a later set-up succeeds.
const Logger& get(std::string_view name);

// The logger "larkway.{name}" without setting anything up: it writes only once someone
// has set the log up ("logs" and "thread" are used this way).
const Logger& child(std::string_view name);

// The program's command line, for the start-up line; main passes its arguments.
void set_command_line(int argc, char** argv);

// Writes "необработанная ошибка в потоке {name}" with the error, through "larkway.thread".
void report_thread_error(std::string_view thread_name, std::exception_ptr error) noexcept;

// The last `lines` lines of a text file, joined with "\n" (see the report).
std::string tail(const std::filesystem::path& path, int lines = 200);

// One formatted line (without the final line feed); exposed for tests.
std::string format_line(Level level, std::string_view logger, std::string_view message,
                        std::exception_ptr error = nullptr);

// Detaches the file writer and clears the set-up flag, so a test can set the log up again
// in another app folder. Never used by the application.
void reset_for_tests();

}  // namespace larkway::logs
