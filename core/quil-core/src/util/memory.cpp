/*
 * Asks glibc to trim the heap, keeping no extra padding.
 */
#include "util/memory.hpp"

#include <malloc.h>

namespace quil {

void give_back_idle_memory() { (void)::malloc_trim(0); }

}  // namespace quil
