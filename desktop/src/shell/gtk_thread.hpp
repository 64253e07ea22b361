// Handing work to the GTK thread.
//
// Contract
// - on_gtk(fn) queues fn on GTK's main context (the default one) and returns at once, from
//   any thread; queued functions run on the GTK thread in the order they were queued. It
//   never runs fn inline, even on the GTK thread, so a caller holding a lock cannot re-enter.
#pragma once

#include <functional>

namespace quil::desktop::shell {

void on_gtk(std::function<void()> fn);

}  // namespace quil::desktop::shell
