// macOS's process listing comes from `ps` and program paths from libproc; the rest of the
// guard is the shared POSIX watcher variant.
#include "engine/process_guard.h"

namespace larkway::engine::process_guard {

std::vector<ProcessEntry> processes() {
    return detail::ps_processes(run_captured);
}

std::optional<std::string> detail::start_time(int pid) {
    if (pid <= 0) return std::nullopt;
    RunResult result;
    try {
        result = run_captured({"/bin/ps", "-o", "lstart=", "-p", std::to_string(pid)},
                              LISTING_TIMEOUT_S);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (result.timed_out || result.exit_code != 0) return std::nullopt;
    // The same words the watcher's shell gets from the same command, joined by one blank.
    std::string start;
    std::string_view rest = result.out;
    while (!rest.empty()) {
        size_t begin = rest.find_first_not_of(" \t\r\n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        size_t end = rest.find_first_of(" \t\r\n");
        if (!start.empty()) start += ' ';
        start += rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (start.empty()) return std::nullopt;
    return start;
}

std::optional<std::string> image_path(int pid) {
    if (pid <= 0) return std::nullopt;
    return detail::libproc_path(pid, "/usr/lib/libproc.dylib");
}

}  // namespace larkway::engine::process_guard
