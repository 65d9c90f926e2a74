// The subcommands of the `larkway` program. Each command lives in a file of its own
// (cmd_<name>.cpp) and registers itself in the table in commands.cpp.
#pragma once

#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/osinfo.h"

namespace larkway::cli {

// Runs the subcommand named by argv[1]; returns the process exit code.
int run(int argc, char** argv);

// The arguments after the subcommand's name.
using Args = std::vector<std::string>;

// The settings as state::load_settings gives them; when the file was damaged (and has just
// been put aside), the warning goes to standard error.
Json load_settings(bool tun_supported = osinfo::TUN_SUPPORTED);

// Whether standard output is a terminal: progress then updates one line in place instead of
// printing a line per step.
bool stdout_is_terminal();

}  // namespace larkway::cli
