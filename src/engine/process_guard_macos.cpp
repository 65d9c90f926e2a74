// macOS's process listing comes from `ps` and program paths from libproc; the rest of the
// guard is the shared POSIX watcher variant.
#include "engine/process_guard.h"

namespace larkway::engine::process_guard {

std::vector<ProcessEntry> processes() {
    return detail::ps_processes(run_captured);
}

std::optional<std::string> image_path(int pid) {
    if (pid <= 0) return std::nullopt;
    return detail::libproc_path(pid, "/usr/lib/libproc.dylib");
}

}  // namespace larkway::engine::process_guard
