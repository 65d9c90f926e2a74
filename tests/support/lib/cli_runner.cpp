#include "cli_runner.h"

#include <sys/wait.h>

#include <cstdio>

namespace larkway::test {

CliRun run_cli(const std::string& program, const std::string& args) {
    CliRun run;
    std::string command = "'" + program + "' " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, got);
    int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

}  // namespace larkway::test
