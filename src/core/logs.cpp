#include "core/logs.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/errors.h"
#include "core/paths.h"

namespace larkway::logs {
namespace fs = std::filesystem;
namespace {

struct Writer {
    std::mutex mutex;
    bool attached = false;
    Level level = Level::Info;
    fs::path path;
};

Writer& writer() {
    static Writer w;
    return w;
}

std::mutex& setup_mutex() {
    static std::mutex m;
    return m;
}

std::string& command_line() {
    static std::string s;
    return s;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string pad(std::string_view text, size_t width) {
    std::string s(text);
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Moves larkway.log to .1 (and .1 to .2, dropping the old .2).
void rotate(const fs::path& path) {
    std::error_code ec;
    for (int i = BACKUP_COUNT; i >= 1; --i) {
        fs::path src = i == 1 ? path : fs::path(path.string() + "." + std::to_string(i - 1));
        fs::path dst = fs::path(path.string() + "." + std::to_string(i));
        if (fs::exists(src, ec)) {
            fs::remove(dst, ec);
            fs::rename(src, dst, ec);
        }
    }
}

void write_line(const std::string& line) {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    if (!w.attached) return;
    std::error_code ec;
    auto size = fs::exists(w.path, ec) ? static_cast<long long>(fs::file_size(w.path, ec)) : 0;
    if (ec) size = 0;
    long long added = static_cast<long long>(line.size()) + 1;
    if (size > 0 && size + added >= MAX_BYTES) rotate(w.path);
    std::ofstream out(w.path, std::ios::binary | std::ios::app);
    out << line << '\n';
}

std::string default_command_line() {
#ifdef __linux__
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    for (char c : raw) out += c == '\0' ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
#else
    return "larkway";
#endif
}

// A run from a development tree has the build system's cache beside the program.
bool frozen() {
#ifdef __linux__
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt", ec)) return false;
        if (dir == dir.parent_path()) break;
    }
    return true;
#else
    return true;
#endif
}

}  // namespace

std::string format_line(Level level, std::string_view logger, std::string_view message,
                        std::exception_ptr error) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " " + pad(level_name(level), 7) + " " +
                       pad(logger, 10) + " " + std::string(message);
    if (error) line += "\n" + error_text(error);
    return line;
}

void Logger::log(Level level, std::string_view message, std::exception_ptr error) const {
    Writer& w = writer();
    {
        std::lock_guard lock(w.mutex);
        if (!w.attached || static_cast<int>(level) < static_cast<int>(w.level)) return;
    }
    write_line(format_line(level, name_, message, error));
}

void setup(Level level) {
    {
        std::lock_guard guard(setup_mutex());
        Writer& w = writer();
        {
            std::lock_guard lock(w.mutex);
            if (w.attached) return;
        }
        paths::ensure_dirs();
        std::lock_guard lock(w.mutex);
        w.path = paths::log_file();
        w.level = level;
        w.attached = true;
    }
    const Logger& start = child("logs");
    start.info(std::string(60, '='));
    std::string cmd = command_line().empty() ? default_command_line() : command_line();
    start.info("запуск: " + cmd + ", frozen=" + (frozen() ? "True" : "False"));
}

bool is_set_up() {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    return w.attached;
}

const Logger& child(std::string_view name) {
    static std::mutex m;
    static std::map<std::string, Logger, std::less<>> loggers;
    std::lock_guard lock(m);
    std::string full = "larkway." + std::string(name);
    auto it = loggers.find(full);
    if (it == loggers.end()) it = loggers.emplace(full, Logger(full)).first;
    return it->second;  // std::map nodes never move
}

const Logger& get(std::string_view name) {
    setup();
    return child(name);
}

void set_command_line(int argc, char** argv) {
    std::string s;
    for (int i = 0; i < argc; ++i) {
        if (i) s += ' ';
        s += argv[i];
    }
    command_line() = s;
}

void report_thread_error(std::string_view thread_name, std::exception_ptr error) {
    std::string name = thread_name.empty() ? "?" : std::string(thread_name);
    child("thread").log(Level::Error, "необработанная ошибка в потоке " + name, error);
}

std::string tail(const fs::path& path, int lines) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "(файла нет — движок не записал ни одной ошибки)";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(не прочитать " + path.string() + ": нет доступа)";
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "(не прочитать " + path.string() + ": ошибка чтения)";
    // Invalid UTF-8 is replaced so the report stays valid text.
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        if (ok) {
            text.append(raw, i, len);
            i += len;
        } else {
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    // Split at every line break (\n, \r\n, \r).
    std::vector<std::string> all;
    std::string cur;
    bool pending = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            all.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            pending = false;
        } else {
            cur += c;
            pending = true;
        }
    }
    if (pending) all.push_back(cur);
    if (all.empty()) return "(пусто)";
    size_t start = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0;
    std::string out;
    for (size_t i = start; i < all.size(); ++i) {
        if (i > start) out += '\n';
        out += all[i];
    }
    return out;
}

void reset_for_tests() {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    w.attached = false;
}

}  // namespace larkway::logs
