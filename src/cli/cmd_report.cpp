// `larkway report`: the controller's report: written with secrets masked, its folder named.
#include <iostream>

#include "cli/cli_app.h"
#include "cli/commands.h"

namespace larkway::cli {

int cmd_report(const Args& args) {
    if (!args.empty()) {
        std::cerr << "использование: larkway report\n";
        return 2;
    }
    CliApp app({.show_busy = false});
    return app->run_now("собираю отчёт", [&](std::stop_token) { app->report_job(); }) ? 0 : 1;
}

}  // namespace larkway::cli
