/*
 * Opens an X connection just for this call and sends the window a close request, returning false
 * when no display opens or the event cannot be sent.
 */
#include "x11_close.hpp"

#include <X11/Xlib.h>

namespace quil::desktop::test {

bool ask_to_close(const std::string& id) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  Window w = static_cast<Window>(std::stoul(id));
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty mask the event goes to the client that created the window.
  int ok = XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return ok != 0;
}

}  // namespace quil::desktop::test
