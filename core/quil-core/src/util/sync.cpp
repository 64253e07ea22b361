/*
 * Prints the lock's name, flushes stderr, then aborts the process.
 */
#include "util/sync.hpp"

#include <cstdio>
#include <cstdlib>

namespace quil {

void stop_on_poisoned_lock(const char* name) {
  std::fprintf(stderr, "%s\n", name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quil
