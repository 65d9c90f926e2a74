// `larkway tray`: the desktop application (window, tray, browser extension's API). The
// autostart entry starts it with --minimized; a relaunch with rights adds --restarted and
// maybe --connect. Every other argument is ignored.
#include "cli/commands.h"
#include "desktop/desktop.h"

namespace larkway::cli {

int cmd_tray(const Args& args) {
    std::vector<std::string> all = {"tray"};
    all.insert(all.end(), args.begin(), args.end());
    return desktop::main(all);
}

}  // namespace larkway::cli
