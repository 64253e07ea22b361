#include "shell/logging.hpp"

#include <cstdio>

#include "util/log.hpp"

namespace quil::desktop::shell {

void init_logging() {
  log::init_from_env();
  // The program opens no console: whoever starts it and wants its log redirects stdout.
  log::set_output(stdout);
}

}  // namespace quil::desktop::shell
