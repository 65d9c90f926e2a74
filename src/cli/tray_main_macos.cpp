// The executable of the macOS application bundle (larkway.app/Contents/MacOS/larkway): the
// desktop program itself, as `larkway tray` is, for Finder, the Dock and the launchd agent,
// which start it with no subcommand (and --minimized at logon).
#include <string>
#include <vector>

#include "core/logs.h"
#include "desktop/desktop.h"

int main(int argc, char** argv) {
    larkway::logs::set_command_line(argc, argv);
    return larkway::desktop::main(std::vector<std::string>(argv + 1, argv + argc));
}
