// Linux: an XDG autostart entry, ~/.config/autostart/larkway.desktop ($XDG_CONFIG_HOME
// honoured), which desktop sessions start at logon.
#include <cstdlib>

#include "app/autostart.h"
#include "core/paths.h"

namespace larkway::app::autostart {
namespace {

// An empty XDG_CONFIG_HOME counts as unset, so both cases fall back to .config under HOME; with
// XDG_CONFIG_HOME=/x the result is /x/autostart/larkway.desktop.
std::filesystem::path entry_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base =
        config && *config
            ? std::filesystem::path(config)
            : std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".config";
    return base / "autostart" / "larkway.desktop";
}

}  // namespace

// enable() registers exactly this text, which is what lets refresh() compare it with the command
// current() reads back. Changing the quoting here changes what is written too.
std::string tray_command() {
    return detail::exec_line(detail::tray_arguments(paths::program_file()));
}

std::string current() {
    return detail::entry_current(entry_file());
}

std::string enable() {
    return detail::entry_enable(entry_file(), tray_command());
}

bool disable() {
    return detail::remove_file(entry_file());
}

}  // namespace larkway::app::autostart
