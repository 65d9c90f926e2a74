// macOS: the dialog through osascript, folders through open.
#include "desktop/desktop_os.h"
#include "engine/process.h"

namespace larkway::desktop::desktop_os {

void message_box(const std::string& text, const std::string& kind) {
    try {
        // No time-out: the call lasts until the user dismisses the dialog.
        // The tool's output is of no interest: discarded, not captured.
        engine::Process process =
            engine::Process::start({"/usr/bin/osascript", "-e", detail::dialog_script(text, kind)});
        process.wait();
    } catch (...) {
        // A dialog that cannot be shown is no reason to fail.
    }
}

void open_folder(const std::filesystem::path& path) {
    try {
        engine::run_captured({"/usr/bin/open", path.string()}, 10.0);
    } catch (...) {
    }
}

}  // namespace larkway::desktop::desktop_os
