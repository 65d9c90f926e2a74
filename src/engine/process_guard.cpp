#include "engine/process_guard.h"
#include "core/text.h"

#include <charconv>

#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"

namespace larkway::engine::process_guard {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

using text::trim;

// A process ID written as plain decimal digits.
std::optional<int> parse_id(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The next white-space separated word of `s`, removed from it.
std::string_view next_word(std::string_view& s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    size_t end = 0;
    while (end < s.size() && !is_space(s[end])) ++end;
    std::string_view word = s.substr(0, end);
    s.remove_prefix(end);
    return word;
}

// The program names this application runs under: the command-line program, the desktop
// program on Windows, and whatever this very program is called.
bool is_own_program(const std::string& name) {
    static const std::string self = paths::program_file().filename().string();
    return name == "larkway" || name == "larkway.exe" || name == "larkway-tray.exe" ||
           (!self.empty() && name == self);
}

}  // namespace

bool orphaned(const ProcessEntry& engine) {
    if (engine.ppid <= 0 || ADOPTIVE_PARENTS.contains(engine.ppid) || !alive(engine.ppid))
        return true;
    // A parent that cannot even be asked for its program is no instance of ours.
    std::optional<std::string> parent = image_path(engine.ppid);
    if (!parent) return true;
    return !is_own_program(files::path_from_text(*parent).filename().string());
}

namespace {

// `text` as one shell word.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// A shell function that sets `t` to the start time of the process $1 in the form of
// detail::start_time, and fails when the process is gone.
#ifdef __APPLE__
constexpr std::string_view START_TIME_FUNCTION =
    "st() { t=$(/bin/ps -o lstart= -p \"$1\") || return 1; set -- $t; t=\"$*\"; "
    "[ -n \"$t\" ]; }";
#else
// Field 22 of /proc/PID/stat is the 20th after the name, which ends at the last ") ".
constexpr std::string_view START_TIME_FUNCTION =
    "st() { t=; read -r t </proc/$1/stat || return 1; t=${t##*) }; set -- $t; "
    "[ $# -ge 20 ] || return 1; shift 19; t=$1; }";
#endif

}  // namespace

std::string detail::watcher_script(const Identity& owner, const Identity& engine) {
    std::string o = std::to_string(owner.pid) + " " + shell_quoted(owner.start);
    std::string e = std::to_string(engine.pid) + " " + shell_quoted(engine.start);
    // The watcher shares the program's process group (the terminal's): a signal to the whole
    // group (the terminal closed, Ctrl-C) must not end it and leave the engine unwatched, so
    // it ignores them; it ends when the program or the engine is gone. `is PID START` holds
    // while that very process runs: the engine is checked once more right before the signal,
    // so an ID that a stranger has taken over since is never signalled.
    return "(trap '' HUP INT TERM; " + std::string(START_TIME_FUNCTION) +
           "; is() { st \"$1\" && [ \"$t\" = \"$2\" ]; }; while is " + o + " && is " + e +
           "; do sleep " + std::to_string(WATCH_INTERVAL_S) + "; done; is " + e + " && kill " +
           std::to_string(engine.pid) + ") >/dev/null 2>&1 &";
}

std::optional<std::string> detail::parse_proc_start(std::string_view text) {
    size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    std::string_view word;
    for (int field = 3; field <= 22; ++field) word = next_word(rest);  // state is field 3
    // Ticks since boot outgrow an int after some months of uptime: digits are all it takes.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::string(word);
}

std::vector<ProcessEntry> detail::parse_ps(std::string_view text) {
    std::vector<ProcessEntry> entries;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        std::string_view first = next_word(line);
        std::string_view second = next_word(line);
        std::string_view third = trim(line);
        if (third.empty()) continue;
        auto pid = parse_id(first);
        auto ppid = parse_id(second);
        if (!pid || !ppid) continue;
        size_t slash = third.rfind('/');
        std::string_view name = slash == std::string_view::npos ? third : third.substr(slash + 1);
        entries.push_back(ProcessEntry{*pid, *ppid, std::string(name)});
    }
    return entries;
}

std::vector<ProcessEntry> detail::ps_processes(const CommandRunner& runner) {
    RunResult result;
    try {
        result = runner({"/bin/ps", "-axo", "pid=,ppid=,comm="}, LISTING_TIMEOUT_S);
    } catch (const std::exception& e) {
        logs::get("guard").warning("список процессов не получен: " + error_text(e));
        return {};
    }
    // A partial listing would make live parents look gone, and their engines strays.
    if (result.timed_out || result.exit_code != 0) {
        logs::get("guard").warning(result.timed_out
                                       ? std::string("список процессов не получен: ps не ответил")
                                       : "список процессов не получен: ps завершился с кодом " +
                                             std::to_string(result.exit_code));
        return {};
    }
    return detail::parse_ps(result.out);
}

std::optional<ProcessEntry> detail::parse_proc_stat(std::string_view text) {
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    auto pid = parse_id(trim(text.substr(0, open)));
    std::string_view rest = text.substr(close + 1);
    next_word(rest);  // state
    auto ppid = parse_id(next_word(rest));
    if (!pid || !ppid) return std::nullopt;
    return ProcessEntry{*pid, *ppid, std::string(text.substr(open + 1, close - open - 1))};
}

}  // namespace larkway::engine::process_guard
