// The program's log set-up: the core's logger, filtered by "QUIL_LOG" (default: warnings,
// errors only for the mDNS component; an invalid value is ignored without a word), colour
// unless "NO_COLOR" is set and not empty, every line on standard output.
#pragma once

namespace quil::desktop::shell {

// Installs the process-wide log settings. Called once, first thing in main.
void init_logging();

}  // namespace quil::desktop::shell
