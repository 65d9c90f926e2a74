// Runs a program of this build the way a user would from a shell, in this process's
// environment (so under the test's own LARKWAY_HOME), and captures what it printed and how it
// ended. Test code only.
//
//   larkway::test::CliRun run = larkway::test::run_cli(LARKWAY_CLI_PATH, "scan --hold 0");
//   EXPECT_EQ(run.status, 0) << run.output;
#pragma once

#include <string>

namespace larkway::test {

struct CliRun {
    int status = -1;     // the exit code; -1 when it could not start or was killed by a signal
    std::string output;  // standard output and standard error together
};

// `args` are shell words, appended to the quoted program path as they stand.
CliRun run_cli(const std::string& program, const std::string& args);

}  // namespace larkway::test
