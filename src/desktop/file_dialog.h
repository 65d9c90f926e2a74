// What an open-file dialog without a list of filters to pick from (macOS's open panel) may
// offer: every file a filter takes at once, as file-name extensions.
#pragma once

#include <string>
#include <vector>

#include "desktop/window_shell.h"

namespace larkway::desktop {

// The extensions of the filters' "*.ext" patterns (several patterns in one filter apart by
// ";"), lower-case, each once; empty when some filter takes every file ("*", "*.*").
std::vector<std::string> dialog_extensions(const std::vector<FileFilter>& filters);

}  // namespace larkway::desktop
