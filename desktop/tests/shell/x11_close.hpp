// Asking an X window to close the way a window manager's close button does: the
// WM_DELETE_WINDOW client message (tests run under Xvfb without a window manager).
#pragma once

#include <string>

namespace quil::desktop::test {

// id: the window id in decimal, as xdotool prints it.
bool ask_to_close(const std::string& id);

}  // namespace quil::desktop::test
