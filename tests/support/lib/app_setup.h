// Setting up an app folder the way a scan would have left it: the engine stand-in installed
// as the verified engine (the test engine build accepts it), and simulated nodes as checked,
// working results for the cache. Test code only.
#pragma once

#include <filesystem>
#include <string>

#include "core/models.h"

namespace larkway::test {

// Copies `program` (the stand-in by default) to `file` (the current app folder's engine by
// default), executable.
void install_engine(const std::filesystem::path& file = {},
                    const std::filesystem::path& program = {});

// A working result of the node with every mark set (ports and UDP passed), as the cache holds
// it after a scan.
Result working_result(const Node& node, double latency_ms, const std::string& country = "DE",
                      bool udp = true);

// What a connection of this program leaves when it is killed with its record lost: the
// system proxy pointed at `port` (where nothing listens), and the note of the user's own
// setting it replaced.
void leave_proxy_behind(int port);

}  // namespace larkway::test
