// Draws the Windows programs' icon file on the build host (the Windows build has no Cairo):
// `larkway-ico PATH` writes the green padlock as a seven-size ICO.
#include <exception>
#include <iostream>

#include "core/errors.h"
#include "core/files.h"
#include "desktop/icon.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "использование: larkway-ico ФАЙЛ.ico\n";
        return 2;
    }
    try {
        larkway::desktop::icon::write_ico(larkway::files::path_from_text(argv[1]));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
