// `larkway connect`: the controller's connect, on the console. The connection stays up after
// the command ends (`larkway status`, `larkway disconnect`); nothing watches it meanwhile —
// `larkway run` does.
#include "cli/cli_app.h"
#include "cli/commands.h"
#include "cli/connect_options.h"

namespace larkway::cli {

int cmd_connect(const Args& args) {
    auto parsed = parse_connect_args(
        args,
        "использование: larkway connect [--country CC] [--browser-only] [--port N] "
        "[--mode proxy|tun]\n");
    if (!parsed) return 2;
    CliApp app({.engine_ends_with_process = false, .stamped = true});
    return connect_and_report(*app, *parsed);
}

}  // namespace larkway::cli
