// The menu-bar icon of systems that tint it themselves (macOS template images): only its
// alpha counts there, so each state has a padlock of its own shape instead of a colour.
#pragma once

#include "desktop/icon.h"

namespace larkway::desktop::icon {

// size × size pixels, black with alpha: GREEN a closed padlock, AMBER a closed padlock with
// three dots cut out of its body (busy, or traffic blocked), anything else (GREY) an open one.
Image make_template(const Colour& state, int size);

}  // namespace larkway::desktop::icon
