#include "commands/table.hpp"

#include "commands/bodies.hpp"

namespace quil::desktop::commands {

std::vector<CommandEntry> command_table() {
  using R = Receives;
  std::vector<CommandEntry> t;
  t.reserve(30);
  t.push_back(task_command("login", R::State, login, Text{"server"}, Text{"email"}, Text{"password"},
                           Text{"deviceName"}));
  t.push_back(task_command("logout", R::State, logout));
  t.push_back(router_command("reveal", R::Nothing, reveal, PathArg{"path"}));
  t.push_back(task_command("register", R::Nothing, register_account, Text{"server"}, Text{"email"},
                           Text{"password"}, OptionalText{"inviteCode"}, OptionalText{"displayName"}));
  t.push_back(task_command("get_state", R::State, get_state));
  t.push_back(task_command("send_text", R::State, send_text, Text{"deviceId"}, Text{"text"}));
  t.push_back(router_command("open_link", R::Nothing, open_link, Text{"url"}));
  t.push_back(task_command("send_files", R::State, send_files, Text{"deviceId"}, Paths{"files"}));
  t.push_back(task_command("pick_files", R::Nothing, pick_files));
  t.push_back(task_command("list_shares", R::State, list_shares));
  t.push_back(task_command("get_account", R::State, get_account));
  t.push_back(task_command("pick_folder", R::Nothing, pick_folder));
  t.push_back(task_command("remove_share", R::State, remove_share, Text{"shareId"}));
  t.push_back(task_command("check_update", R::Nothing, check_update));
  t.push_back(task_command("rename_device", R::State, rename_device, Text{"deviceId"}, Text{"name"}));
  t.push_back(task_command("revoke_device", R::State, revoke_device, Text{"deviceId"}));
  t.push_back(router_command("set_autostart", R::Nothing, set_autostart, Flag{"enabled"}));
  t.push_back(task_command("delete_account", R::State, delete_account, Text{"password"}));
  t.push_back(task_command("install_update", R::Nothing, install_update));
  t.push_back(task_command("refresh_devices", R::State, refresh_devices));
  t.push_back(task_command("set_display_name", R::State, set_display_name, Text{"name"}));
  t.push_back(task_command("respond_transfer", R::State, respond_transfer, Text{"transferId"}, Flag{"accept"}));
  t.push_back(task_command("set_accept_policy", R::State, set_accept_policy, Policy{"policy"}));
  t.push_back(router_command("test_notification", R::Nothing, test_notification));
  t.push_back(task_command("set_shared_devices", R::State, set_shared_devices, Text{"userId"},
                           Texts{"deviceIds"}));
  t.push_back(router_command("clear_pending_send", R::State, clear_pending_send));
  t.push_back(task_command("create_pairing_code", R::State, create_pairing_code, Texts{"deviceIds"},
                           Count{"ttlMinutes"}));
  t.push_back(task_command("redeem_pairing_code", R::State, redeem_pairing_code, Text{"code"}));
  t.push_back(task_command("change_download_dir", R::State, change_download_dir));
  t.push_back(task_command("remove_account_shares", R::State, remove_account_shares, Text{"userId"}));
  return t;
}

}  // namespace quil::desktop::commands
