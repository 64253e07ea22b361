// The size of the program's asynchronous runtime.
//
// Contract
// - kRuntimeThreads is the number of threads that run the program's event loop (the loop the
//   AppHandle's executor belongs to) from before the window to after it. Whatever runs the
//   desktop as the program does (the send benchmark) takes its size from here.
// - With one thread, work on the runtime never waits for other work on the runtime (no
//   future's get, no lock held across a co_await): it would wait for ever. Blocking file work
//   goes to the blocking pool; GTK work to the GTK thread (on_gtk).
#pragma once

namespace quil::desktop::shell {

// One thread: a large send runs its network loop and its events on one core with no hand-over
// between loop threads, and is faster so than with two; file work runs on the blocking pool.
inline constexpr int kRuntimeThreads = 1;

}  // namespace quil::desktop::shell
