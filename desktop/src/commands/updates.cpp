// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// their allocation and release into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/bodies.hpp"
#include "state/payloads.hpp"
#include "update/check.hpp"
#include "update/install.hpp"

namespace quil::desktop::commands {

Task check_update(AppHandle app) {
  auto checking = update::check_for_update(std::move(app));
  auto found = co_await std::move(checking);
  if (!found) co_return Reply::failure(found.error());
  co_return Reply::written(optional_update_info_json(found.value()));
}

Task install_update(AppHandle app) {
  auto installing = update::install_update(std::move(app));
  auto done = co_await std::move(installing);
  if (!done) co_return Reply::failure(done.error());
  co_return Reply::null();
}

}  // namespace quil::desktop::commands
