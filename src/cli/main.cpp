// The `larkway` program: one executable with subcommands.
#include "cli/commands.h"
#include "cli/process_args.h"
#include "core/logs.h"

int main(int argc, char** argv) {
    larkway::cli::ArgvView args(larkway::cli::utf8_args(argc, argv));
    larkway::cli::binary_standard_streams();
    larkway::logs::set_command_line(args.argc(), args.argv());
    return larkway::cli::run(args.argc(), args.argv());
}
