// Administrator rights: whether this process has them (TUN mode needs them on Windows), and
// starting the program again with them. One implementation per system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace larkway::desktop::admin {

// Whether the process runs with administrator rights; rights that cannot be determined
// count as missing.
bool is_admin();

// Starts this program again with administrator rights and `args` as its arguments (by
// default this process's own arguments after the program name). True when a new elevated
// process was started; false when the user declined, the start failed, or the system has no
// such thing (macOS, Linux). The calling process keeps running either way.
bool relaunch_as_admin(const std::optional<std::vector<std::string>>& args = std::nullopt);

}  // namespace larkway::desktop::admin
