// The subcommands of the `larkway` program. Each command lives in a file of its own
// (cmd_<name>.cpp) and registers itself in the table in commands.cpp.
#pragma once

#include <string>
#include <vector>

namespace larkway::cli {

// Runs the subcommand named by argv[1]; returns the process exit code.
int run(int argc, char** argv);

// The arguments after the subcommand's name.
using Args = std::vector<std::string>;

}  // namespace larkway::cli
