// larkway-tray: the desktop program on its own (`larkway tray` starts it in its place; on
// macOS it is larkway.app's executable, which Finder, the Dock and the launchd agent start
// with no subcommand). The arguments it knows are --minimized, --restarted and --connect;
// every other one is ignored.
#include <string>
#include <vector>

#include "core/concurrency.h"
#include "core/logs.h"
#include "core/process_args.h"
#include "desktop/desktop.h"

int main(int argc, char** argv) {
    larkway::limit_heap_arenas();
    // UTF-8 arguments on every system (Windows hands argv over in its ANSI code page).
    larkway::ArgvView args(larkway::utf8_args(argc, argv));
    larkway::logs::set_command_line(args.argc(), args.argv());
    return larkway::desktop::main(
        std::vector<std::string>(args.args().begin() + 1, args.args().end()));
}
