// The host tests' fixture front end (desktop/tests/host/fixture_ui), embedded at build time.
// Target quil_host_fixture_assets.
#pragma once

#include "host/assets.hpp"

namespace quil::desktop {

const AssetStore& fixture_ui_assets();

}  // namespace quil::desktop
