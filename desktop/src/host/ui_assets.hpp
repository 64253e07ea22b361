// The program's own front end (the files at the top of desktop/ui), embedded at build time.
// Target quil_desktop_ui_assets.
#pragma once

#include "host/assets.hpp"

namespace quil::desktop {

const AssetStore& embedded_ui_assets();

}  // namespace quil::desktop
