// The tray's padlock drawn with GDI, for Windows, where Cairo is not built: the same shapes
// as icon.h on the same 64-unit grid, drawn four times larger and scaled down, so the edges
// are smooth at the tray's 16 to 32 pixels.
#pragma once

#include "core/windows_headers.h"
#include "desktop/icon.h"

namespace larkway::desktop::gdi_icon {

// size × size pixels with an alpha channel; the caller owns the icon (DestroyIcon). Null
// when GDI cannot make it.
HICON make(const icon::Colour& colour, int size);

}  // namespace larkway::desktop::gdi_icon
