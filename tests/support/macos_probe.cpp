// What the macOS parts of the portable code write and find, for the property-list and bundle
// test (tests/macos), which checks it with an independent parser and a bundle's layout:
//   macos-probe write FILE WORKDIR ARG...  writes the launchd agent; prints the command line
//   macos-probe read FILE                  prints the agent's arguments as a JSON array, or null
//   macos-probe arguments PROGRAM          prints the agent's arguments for PROGRAM as JSON
//   macos-probe paths                      prints where this program finds its page and its CA
//                                          bundle, as JSON {"web", "ca_bundle"}
#include <iostream>
#include <string>
#include <vector>

#include "app/autostart.h"
#include "core/files.h"
#include "core/json_text.h"
#include "desktop/window.h"
#include "net/net.h"

int main(int argc, char** argv) {
    using namespace larkway;
    namespace detail = app::autostart::detail;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 3 && args[0] == "write") {
            const std::vector<std::string> arguments(args.begin() + 3, args.end());
            std::cout << detail::agent_enable(files::path_from_text(args[1]), arguments,
                                              files::path_from_text(args[2]));
            return 0;
        }
        if (args.size() == 2 && args[0] == "read") {
            const auto text = files::read(files::path_from_text(args[1]));
            const auto arguments = text ? detail::agent_arguments(*text) : std::nullopt;
            std::cout << (arguments ? Json(*arguments) : Json(nullptr)).dump();
            return 0;
        }
        if (args.size() == 2 && args[0] == "arguments") {
            std::cout
                << Json(detail::agent_program_arguments(files::path_from_text(args[1]))).dump();
            return 0;
        }
        if (args.size() == 1 && args[0] == "paths") {
            std::cout << Json{{"web", files::path_text(desktop::detail::web_dir())},
                              {"ca_bundle", files::path_text(net::ca_bundle_path())}}
                             .dump();
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "macos-probe: " << e.what() << "\n";
        return 1;
    }
    std::cerr
        << "usage: macos-probe write FILE WORKDIR ARG... | read FILE | arguments PROGRAM | paths\n";
    return 2;
}
