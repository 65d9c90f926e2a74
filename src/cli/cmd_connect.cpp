// `larkway connect`: a verified connect through the best cached nodes. The connection stays
// up after the command ends (`larkway status`, `larkway disconnect`); nothing watches it
// meanwhile — `larkway run` does.
#include "cli/commands.h"
#include "cli/connect_options.h"

namespace larkway::cli {

int cmd_connect(const Args& args) {
    auto parsed = parse_connect_args(
        args, "использование: larkway connect [--country CC] [--browser-only] [--port N]\n");
    if (!parsed) return 2;
    Json settings = cli::load_settings();
    connection::ConnectorSystem system = connection::real_system();
    system.engine_ends_with_process = false;
    return connect_and_report(connect_options(settings, *parsed), connection::Connector(system));
}

}  // namespace larkway::cli
