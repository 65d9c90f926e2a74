// What `larkway connect` and `larkway run` share: their arguments, the connect through the
// controller, and events printed as progress lines.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"
#include "cli/commands.h"
#include "connection/connector.h"

namespace larkway::cli {

struct ConnectArgs {
    std::optional<std::string> country;   // --country CC; the "location" setting otherwise
    bool browser_only = false;            // --browser-only: the system proxy stays untouched
    int port = connection::DEFAULT_PORT;  // --port N
    std::optional<Mode> mode;             // --mode proxy|tun; the "mode" setting otherwise
};

// Nothing (after printing the usage) when the arguments are wrong.
std::optional<ConnectArgs> parse_connect_args(const Args& args, const std::string& usage);

// Prints an event as one line, with the time.
void print_event(const std::string& kind, const std::string& message);

// The session record in a few lines: pool, port, how the system takes it.
void print_connected(const connection::Session& session);

// Runs the controller's connect job and says how it went; the exit code (0 connected).
int connect_and_report(app::VpnApp& app, const ConnectArgs& args);

}  // namespace larkway::cli
