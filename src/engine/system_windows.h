// What the engine's Windows files share: the system headers in their one working order, and
// UTF-8 <-> UTF-16 conversion and the system's errors (from core) as win::.
#pragma once

// The Windows headers first: the others build on them.
#include "core/windows_headers.h"

#include "core/win_error.h"

namespace larkway::engine {
namespace win = larkway::win;
}  // namespace larkway::engine
