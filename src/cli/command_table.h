// The table of subcommands. Add a command by writing cmd_<name>.cpp with an
// `int cmd_<name>(const Args&)` and adding one row in command_table.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace larkway::cli {

struct Command {
    std::string name;
    std::string usage;
    std::function<int(const Args&)> run;
};

const std::vector<Command>& command_table();

}  // namespace larkway::cli
