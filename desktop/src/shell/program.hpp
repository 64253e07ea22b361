// The program: from the process entry to the GTK main loop and back.
//
// Contract
// - run_program(argc, argv) returns the process's exit status. In order:
//   1. logging (shell/logging.hpp);
//   2. the command line (parse_command_line; there is no Share sheet on Linux);
//   3. the single instance, before GTK: a second start forwards its whole argument list and
//      working directory to the running copy and returns 0 without a window or tray;
//   4. the facilities (start with the session, choosers, notifications, clipboard, updates);
//   5. the application context, built on a thread with an 8 MiB stack ("unable to create
//      thread with 8MiB stack" when the system refuses it; a failure inside gives the
//      creation-failure line on stderr and status 101);
//   6. the runtime threads, started before the window; GTK; the window "main" (hidden) with
//      the page; set-up: load_app_state (a failure ends the start), AppState and an empty
//      PendingUpdate in the handle, the update check spawned, the tray, the launch task of
//      this start's command line; then the main loop.
//   After the loop (only "Quitter" or an update ends it): the single-instance socket is
//   released, the window destroyed, the receiver stopped, the runtime stopped and joined;
//   the status is the one the exit asked for (0 from "Quitter").
// - A failure to build the application (the single instance refused, no display, the state
//   unreadable, the tray) ends the start with "error while running Quillbarrow: {error}" on
//   stderr and in the log, status 101.
// - Log lines of target quillbarrow::shell at info mark each step, so a run's order can be
//   read back with QUIL_LOG=quillbarrow::shell=info.
#pragma once

namespace quil::desktop::shell {

int run_program(int argc, char** argv);

}  // namespace quil::desktop::shell
