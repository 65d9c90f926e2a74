// Linux's process listing and program paths come from /proc; the rest of the guard is the
// shared POSIX watcher variant.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/utf8.h"
#include "engine/process_guard.h"

namespace larkway::engine::process_guard {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// The kernel keeps at most 15 bytes of a program's name; the link to its file gives the
// whole name where we may read it.
constexpr size_t COMM_LIMIT = 15;

}  // namespace

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> entries;
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return entries;
    // Processes come and go while the folder is read; nothing here may raise.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& dir = *it;
        std::string name = dir.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read; it is then simply not listed.
        auto stat = read_small_file(dir.path() / "stat");
        if (!stat) continue;
        auto entry = detail::parse_proc_stat(*stat);
        if (!entry) continue;
        if (entry->name.size() >= COMM_LIMIT) {
            if (auto exe = read_link(dir.path().string() + "/exe")) {
                std::string full = fs::path(*exe).filename().string();
                if (full.rfind(entry->name, 0) == 0) entry->name = full;
            }
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<std::string> detail::start_time(int pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    return detail::parse_proc_start(*stat);
}

std::optional<std::string> image_path(int pid) {
    if (pid <= 0) return std::nullopt;
    auto path = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (!path) return std::nullopt;
    // A program file replaced since the start (a reinstall) reads "... (deleted)"; it is
    // still the program the process runs.
    constexpr std::string_view DELETED = " (deleted)";
    if (path->ends_with(DELETED)) path->resize(path->size() - DELETED.size());
    return text::utf8_replace(*path);
}

}  // namespace larkway::engine::process_guard
