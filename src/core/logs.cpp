#include "core/logs.h"

#include "core/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/text.h"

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
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARNING";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

std::string pad(std::string_view text, size_t width) {
    std::string s(text);
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

fs::path numbered(const fs::path& path, int n) {
    fs::path p = path;
    p += "." + std::to_string(n);
    return p;
}

// Moves larkway.log to .1 (and .1 to .2, dropping the old .2).
void rotate(const fs::path& path) {
    std::error_code ec;
    for (int i = BACKUP_COUNT; i >= 1; --i) {
        fs::path src = i == 1 ? path : numbered(path, i - 1);
        fs::path dst = numbered(path, i);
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
    const bool fresh = !fs::exists(w.path, ec);
    std::ofstream out(w.path, std::ios::binary | std::ios::app);
    // The log names nodes and folders: this account's alone, like the rest of the app folder.
    if (fresh)
        fs::permissions(w.path, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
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

// Invalid UTF-8 bytes become U+FFFD, so the report stays valid text.
std::string valid_utf8(const std::string& raw) {
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        size_t len = c < 0x80                ? 1
                     : c >= 0xC2 && c < 0xE0 ? 2
                     : (c >> 4) == 0xE       ? 3
                     : c >= 0xF0 && c < 0xF5 ? 4
                                             : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        if (ok && len >= 3) {
            // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
            unsigned char c1 = static_cast<unsigned char>(raw[i + 1]);
            if (c == 0xE0 && c1 < 0xA0) ok = false;
            if (c == 0xED && c1 >= 0xA0) ok = false;
            if (c == 0xF0 && c1 < 0x90) ok = false;
            if (c == 0xF4 && c1 >= 0x90) ok = false;
        }
        if (ok) {
            text.append(raw, i, len);
            i += len;
        } else {
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return text;
}

// Length of the line break starting at text[i], 0 when there is none: \r\n, \n, \r, \v,
// \f, the separators \x1c-\x1e, and U+0085, U+2028, U+2029.
size_t line_break_at(const std::string& text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        unsigned char c2 = static_cast<unsigned char>(text[i + 2]);
        if (c2 == 0xA8 || c2 == 0xA9) return 3;
    }
    return 0;
}

// Lines without their breaks; a final break does not start another line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> all;
    size_t begin = 0;
    for (size_t i = 0; i < text.size();) {
        size_t br = line_break_at(text, i);
        if (br == 0) {
            ++i;
            continue;
        }
        all.push_back(text.substr(begin, i - begin));
        i += br;
        begin = i;
    }
    if (begin < text.size()) all.push_back(text.substr(begin));
    return all;
}

}  // namespace

std::string format_line(Level level, std::string_view logger, std::string_view message,
                        std::exception_ptr error) {
    std::time_t now = std::time(nullptr);
    std::tm tm = local_time(now);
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
    start.info("запуск: " + cmd + ", собран в .exe: " + text::yes_no(osinfo::packaged()));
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
    // Loggers are taken inside error handlers too: an app folder that cannot be made must
    // not turn taking one into a new error. The next call tries again.
    try {
        setup();
    } catch (const std::exception&) {
    }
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

void report_thread_error(std::string_view thread_name, std::exception_ptr error) noexcept {
    // Called from a thread's last catch block: failing here would end the process.
    try {
        std::string name = thread_name.empty() ? "?" : std::string(thread_name);
        child("thread").log(Level::Error, "необработанная ошибка в потоке " + name, error);
    } catch (...) {
    }
}

std::string tail(const fs::path& path, int lines) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "(файла нет — движок не записал ни одной ошибки)";
    auto unreadable = [&](int err) {
        return "(не прочитать " + files::path_text(path) + ": " + std::strerror(err) + ")";
    };
    // A folder opens fine on some systems and only fails on reading.
    if (fs::is_directory(path, ec)) return unreadable(EISDIR);
    errno = 0;
    std::FILE* in = files::open_for_reading(path);
    if (!in) return unreadable(errno ? errno : EACCES);
    std::string raw;
    try {
        raw = files::read_stream_or_throw(in, files::path_text(path));
    } catch (const IoError&) {
        int err = errno ? errno : EIO;
        std::fclose(in);
        return unreadable(err);
    }
    std::fclose(in);
    std::vector<std::string> all = split_lines(valid_utf8(raw));
    if (all.empty()) return "(пусто)";
    size_t want = lines > 0 ? static_cast<size_t>(lines) : 0;
    size_t start = all.size() > want ? all.size() - want : 0;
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
