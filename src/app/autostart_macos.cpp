// macOS: a launchd agent in ~/Library/LaunchAgents, which takes effect at the next logon. It
// starts the application bundle's executable when this program is one.
#include <cstdlib>

#include "app/autostart.h"
#include "core/paths.h"

namespace larkway::app::autostart {
namespace {

std::filesystem::path agent_file() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / "Library" / "LaunchAgents" /
           "app.larkway.tray.plist";
}

}  // namespace

std::string tray_command() {
    return detail::shell_line(detail::agent_program_arguments(paths::program_file()));
}

std::string current() {
    return detail::agent_current(agent_file());
}

std::string enable() {
    return detail::agent_enable(
        agent_file(), detail::agent_program_arguments(paths::program_file()), paths::program_dir());
}

bool disable() {
    return detail::remove_file(agent_file());
}

}  // namespace larkway::app::autostart
