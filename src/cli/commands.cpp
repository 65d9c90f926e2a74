/*
 * Turns the process arguments into one command call and its exit code. Help and version are
 * answered first, then the command table is searched, and the process guard is enabled just before
 * the chosen command runs. Settings loading and the terminal check are small wrappers shared by
 * the commands.
 */
#include "cli/commands.h"

#include <iostream>
#include <map>

#include "cli/command_table.h"
#include "cli/terminal_text.h"
#include "core/osinfo.h"
#include "core/state.h"
#include "engine/process_guard.h"

namespace larkway::cli {
namespace {

void usage(std::ostream& out) {
    out << "larkway " << osinfo::VERSION << "\n"
        << "использование: larkway КОМАНДА [АРГУМЕНТЫ]\n\nкоманды:\n";
    for (const auto& c : command_table()) out << "  " << c.usage << "\n";
}

}  // namespace

int run(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        // Help that was asked for is a result, on standard output with code 0; a call without
        // arguments is a usage error, on standard error with code 2.
        usage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version" || args[0] == "version") {
        std::cout << "larkway " << osinfo::VERSION << "\n";
        return 0;
    }
    for (const auto& c : command_table()) {
        if (c.name != args[0]) continue;
        // Engines started by any command die with it, also when it is killed: before the
        // command starts a thread or an engine.
        engine::process_guard::enable();
        return c.run(Args(args.begin() + 1, args.end()));
    }
    std::cerr << "неизвестная команда: " << args[0] << "\n";
    usage(std::cerr);
    return 2;
}

// The notice goes to standard error, so it does not mix with a command's output when that is
// piped.
Json load_settings(bool tun_supported) {
    std::string notice;
    Json settings = state::load_settings(tun_supported, &notice);
    if (!notice.empty()) std::cerr << shown(notice) << "\n";
    return settings;
}

bool stdout_is_terminal() {
    return osinfo::stdout_is_terminal();
}

}  // namespace larkway::cli
