// Starting the program again with administrator rights (TUN mode and ending a session started
// with them need them on Windows). Whether the process has them is core/rights.h. One
// implementation per system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace larkway::app::admin {

// Starts this program again with administrator rights and `args` as its arguments (by
// default this process's own arguments after the program name). True when a new elevated
// process was started; false when the user declined, the start failed, or the system has no
// such thing (macOS, Linux). The calling process keeps running either way.
bool relaunch_as_admin(const std::optional<std::vector<std::string>>& args = std::nullopt);

}  // namespace larkway::app::admin
