// The `larkway` program: one executable with subcommands.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "core/logs.h"

int main(int argc, char** argv) {
    larkway::logs::set_command_line(argc, argv);
    return larkway::cli::run(argc, argv);
}
