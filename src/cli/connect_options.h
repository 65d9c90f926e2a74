// What `larkway connect` and `larkway run` share: their arguments, the verified connect's
// options made from the settings, and events printed as progress lines.
#pragma once

#include <optional>
#include <string>

#include "cli/commands.h"
#include "connection/watchdog.h"

namespace larkway::cli {

struct ConnectArgs {
    std::optional<std::string> country;  // --country CC; the "location" setting otherwise
    bool browser_only = false;           // --browser-only: the system proxy stays untouched
    int port = connection::DEFAULT_PORT; // --port N
};

// Nothing (after printing the usage) when the arguments are wrong.
std::optional<ConnectArgs> parse_connect_args(const Args& args, const std::string& usage);

// The verified connect as the settings ask for it: pool size, countries, mode, the selected
// location and, with "double_hop" on, the stored second-hop profile (not for a location with
// domestic sites, which must see the node's own address).
connection::VerifiedConnectOptions connect_options(const Json& settings, const ConnectArgs& args);

// Prints an event as one line, with the time.
void print_event(const std::string& kind, const std::string& message);

// The session record in a few lines: pool, port, how the system takes it.
void print_connected(const Json& record);

// Runs the verified connect and says how it went; the exit code (0 connected).
int connect_and_report(const connection::VerifiedConnectOptions& options,
                       const connection::Connector& connector);

}  // namespace larkway::cli
