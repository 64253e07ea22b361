#include "shell/gtk_thread.hpp"

#include <glib.h>

namespace quil::desktop::shell {

void on_gtk(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  // An idle source at default priority: one FIFO with every other queued hand-over.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quil::desktop::shell
