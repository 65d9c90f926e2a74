// `larkway tray`: the desktop application (window, tray, browser extension's API), which is
// the program larkway-tray beside this one; the command line's other commands never load the
// desktop toolkit. The autostart entry starts it with --minimized; a relaunch with rights
// adds --restarted and maybe --connect. Every other argument is ignored.
#include <iostream>
#include <system_error>

#include "cli/commands.h"
#include "core/files.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "engine/process.h"

namespace larkway::cli {

int cmd_tray(const Args& args) {
    // Beside this program; on macOS the desktop program is the executable of larkway.app.
    const std::filesystem::path desktop =
        osinfo::IS_WINDOWS ? paths::program_dir() / "larkway-tray.exe"
        : osinfo::IS_MAC   ? paths::program_dir() / "larkway.app" / "Contents" / "MacOS" / "larkway"
                           : paths::program_dir() / "larkway-tray";
    std::vector<std::string> all = {files::path_text(desktop), "tray"};
    all.insert(all.end(), args.begin(), args.end());
    try {
        engine::become(all);
    } catch (const std::system_error& e) {
        std::cerr << "Не запустить " << files::path_text(desktop) << ": " << e.code().message()
                  << ". Переустанови larkway: программа окна ставится рядом с этой.\n";
        return 1;
    }
}

}  // namespace larkway::cli
