// `larkway report`: writes the diagnostic report (secrets masked) and prints where it is.
#include <iostream>

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "core/errors.h"
#include "core/files.h"
#include "desktop/report.h"

namespace larkway::cli {

int cmd_report(const Args& args) {
    if (!args.empty()) {
        std::cerr << "использование: larkway report\n";
        return 2;
    }
    try {
        std::cout << "Отчёт собран: " << files::path_text(desktop::report::build()) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << shown(error_text(e)) << "\n";
        return 1;
    }
}

}  // namespace larkway::cli
