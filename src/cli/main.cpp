// The `larkway` program: one executable with subcommands.
#include "cli/commands.h"
#include "core/concurrency.h"
#include "core/logs.h"
#include "core/process_args.h"

int main(int argc, char** argv) {
    larkway::limit_heap_arenas();
    larkway::ArgvView args(larkway::utf8_args(argc, argv));
    larkway::binary_standard_streams();
    larkway::logs::set_command_line(args.argc(), args.argv());
    return larkway::cli::run(args.argc(), args.argv());
}
