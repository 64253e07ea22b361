/*
 * Takes the tray selection of the default screen, tells the root window so, then docks icons on a
 * thread of its own. The constructor does the X setup and starts run() last; from then until the
 * join in the destructor, only that thread uses the display. The stop flag and the pipe end the
 * thread, and the docked count is what it hands back.
 */
#include "x11_tray.hpp"

#include <X11/Xlib.h>
#include <sys/select.h>
#include <algorithm>
#include <unistd.h>

#include <string>

namespace quil::desktop::test {

namespace {
constexpr long kDockRequest = 0;           // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kXembedEmbeddedNotify = 0;  // XEMBED_EMBEDDED_NOTIFY
}  // namespace

ClassicTray::ClassicTray() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr || ::pipe(wake_) != 0) return;
  display_ = d;
  const int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  Window w = XCreateSimpleWindow(d, root, 0, 0, 240, 24, 0, 0, 0x808080);
  window_ = w;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, w, CurrentTime);
  // XSetSelectionOwner returns no verdict, so the owner is read back; on a mismatch ready_ stays
  // false and no thread starts.
  if (XGetSelectionOwner(d, selection) != w) return;
  XEvent m{};
  m.xclient.type = ClientMessage;
  m.xclient.window = root;
  m.xclient.message_type = XInternAtom(d, "MANAGER", False);
  m.xclient.format = 32;
  m.xclient.data.l[0] = CurrentTime;
  m.xclient.data.l[1] = static_cast<long>(selection);
  m.xclient.data.l[2] = static_cast<long>(w);
  XSendEvent(d, root, False, StructureNotifyMask, &m);
  XFlush(d);
  ready_ = true;
  thread_ = std::thread([this] { run(); });
}

ClassicTray::~ClassicTray() {
  // Set before the byte is written, so that the woken thread finds it; the display closes only
  // after the join.
  stop_.store(true);
  if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void ClassicTray::run() {
  auto* d = static_cast<Display*>(display_);
  const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(d, "_XEMBED", False);
  const int xfd = ConnectionNumber(d);
  int x = 0;
  while (!stop_.load()) {
    // Emptied before the select, since Xlib may already hold events in its queue that the socket
    // no longer shows as readable.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != kDockRequest)
        continue;
      Window icon = static_cast<Window>(e.xclient.data.l[2]);
      XReparentWindow(d, icon, window_, x, 0);
      // Icons stand side by side at 0, 24, 48; ten fill the 240 pixel window.
      x += 24;
      XResizeWindow(d, icon, 24, 24);
      XEvent n{};
      n.xclient.type = ClientMessage;
      n.xclient.window = icon;
      n.xclient.message_type = xembed;
      n.xclient.format = 32;
      n.xclient.data.l[0] = CurrentTime;
      n.xclient.data.l[1] = kXembedEmbeddedNotify;
      n.xclient.data.l[3] = static_cast<long>(window_);
      XSendEvent(d, icon, False, NoEventMask, &n);
      XMapWindow(d, icon);
      XFlush(d);
      docked_.fetch_add(1);
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(xfd, &fds);
    FD_SET(wake_[0], &fds);
    timeval tv{0, 200000};
    ::select(std::max(xfd, wake_[0]) + 1, &fds, nullptr, nullptr, &tv);
  }
}

}  // namespace quil::desktop::test
