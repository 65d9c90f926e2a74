// larkway-tray: the desktop program on its own (`larkway tray` starts it in its place; on
// macOS it is larkway.app's executable, which Finder, the Dock and the launchd agent start
// with no subcommand). The arguments it knows are --minimized, --restarted and --connect;
// every other one is ignored.
#include <string>
#include <vector>

#include "core/logs.h"
#include "desktop/desktop.h"

int main(int argc, char** argv) {
    larkway::logs::set_command_line(argc, argv);
    return larkway::desktop::main(std::vector<std::string>(argv + 1, argv + argc));
}
