// Bodies whose building blocks are not in this build yet answer that they are not available.
#include "commands/bodies.hpp"

namespace quil::desktop::commands {

namespace {
// The name is taken by value because an awaitable starts only when awaited: the coroutine frame
// keeps its own copy, whereas a reference would point to a temporary string already destroyed by
// then.
Task unavailable(std::string name) { co_return not_available(name); }
}  // namespace

// Builds the one failure text shared by the tasks and the immediate replies; "logout" gives
// "Command logout not available".
Reply not_available(const std::string& command) { return Reply::failure("Command " + command + " not available"); }

// A plain function that hands back the task from unavailable(). Its arguments are gone once it
// returns, which is harmless since the task holds only the command name.
Task login(AppHandle, std::string, std::string, std::string, std::string) { return unavailable("login"); }
Task register_account(AppHandle, std::string, std::string, std::string, std::optional<std::string>,
                      std::optional<std::string>) {
  // The text carries "register", not the function's name, so the page reads "Command register not
  // available".
  return unavailable("register");
}
Task logout(AppHandle) { return unavailable("logout"); }
Task delete_account(AppHandle, std::string) { return unavailable("delete_account"); }
Task get_account(AppHandle) { return unavailable("get_account"); }
Task set_display_name(AppHandle, std::string) { return unavailable("set_display_name"); }
Task refresh_devices(AppHandle) { return unavailable("refresh_devices"); }
Task rename_device(AppHandle, std::string, std::string) { return unavailable("rename_device"); }
Task revoke_device(AppHandle, std::string) { return unavailable("revoke_device"); }
Task create_pairing_code(AppHandle, std::vector<std::string>, std::uint32_t) {
  return unavailable("create_pairing_code");
}
Task redeem_pairing_code(AppHandle, std::string) { return unavailable("redeem_pairing_code"); }
Task list_shares(AppHandle) { return unavailable("list_shares"); }
Task remove_share(AppHandle, std::string) { return unavailable("remove_share"); }
Task remove_account_shares(AppHandle, std::string) { return unavailable("remove_account_shares"); }
// The answer does not depend on the arguments: an empty device list gets the same failure as a
// filled one.
Task set_shared_devices(AppHandle, std::string, std::vector<std::string>) {
  return unavailable("set_shared_devices");
}
Task set_accept_policy(AppHandle, client::AcceptPolicy) { return unavailable("set_accept_policy"); }
Task change_download_dir(AppHandle) { return unavailable("change_download_dir"); }
Task pick_files(AppHandle) { return unavailable("pick_files"); }
Task pick_folder(AppHandle) { return unavailable("pick_folder"); }
Task get_state(AppHandle) { return unavailable("get_state"); }
Task send_files(AppHandle, std::string, std::vector<std::filesystem::path>) { return unavailable("send_files"); }
Task send_text(AppHandle, std::string, std::string) { return unavailable("send_text"); }
Task respond_transfer(AppHandle, std::string, bool) { return unavailable("respond_transfer"); }
// From here on the bodies return a Reply rather than a Task, so the failure is complete when the
// call returns and nothing has to be awaited.
Reply clear_pending_send(AppHandle) { return not_available("clear_pending_send"); }
Reply open_link(AppHandle, std::string) { return not_available("open_link"); }
Reply reveal(AppHandle, std::filesystem::path) { return not_available("reveal"); }
Reply set_autostart(AppHandle, bool) { return not_available("set_autostart"); }
Reply test_notification(AppHandle) { return not_available("test_notification"); }

}  // namespace quil::desktop::commands
