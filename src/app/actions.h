// Every user action once, with the front ends that offer it: the window's page bridge, the
// tray menu and the local API all find what a name does here, so a click has the same effect
// wherever it is made. Each action only posts a request to the controller and returns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkway::app {

class VpnApp;

enum FrontEnd : unsigned { PAGE = 1u, TRAY = 2u, API = 4u };

struct ActionArgs {
    std::string text;                  // a country code, a mode
    std::optional<bool> browser_only;  // left open: the kind of the current session
};

struct Action {
    std::string_view name;
    unsigned offered;  // FrontEnd bits
    void (*run)(VpnApp& app, const ActionArgs& args);
};

std::span<const Action> actions();

// The action of that name when `front_end` offers it; null otherwise.
const Action* find_action(std::string_view name, FrontEnd front_end);

// Runs the named action for `front_end`; false when it offers no such action.
bool run_action(VpnApp& app, std::string_view name, FrontEnd front_end,
                const ActionArgs& args = {});

}  // namespace larkway::app
