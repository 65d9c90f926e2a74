// larkway-tray.exe: the desktop program as a windowed program of its own (no console), which
// the Start menu, autostart and the elevated relaunch start. The same as `larkway tray`.
#include "cli/process_args.h"
#include "core/logs.h"
#include "desktop/desktop.h"

int main(int argc, char** argv) {
    larkway::cli::ArgvView args(larkway::cli::utf8_args(argc, argv));
    larkway::logs::set_command_line(args.argc(), args.argv());
    std::vector<std::string> desktop_args = {"tray"};
    desktop_args.insert(desktop_args.end(), args.args().begin() + (args.args().empty() ? 0 : 1), args.args().end());
    return larkway::desktop::main(desktop_args);
}
