// The command bodies, one function per command of the table.
//
// Contract
// - Every body takes the application handle and its decoded arguments by value (task bodies
//   are coroutines that outlive the call that made them) and answers one Reply.
// - A body that needs the server asks the state for the running client first and answers
//   "Non connecté" when none runs, before any other work; `logout` is the exception.
// - Failures that carry a core error answer its display text unchanged.
// - Task bodies run on the handle's executor; router bodies run on the caller's thread and
//   do only short local work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "commands/reply.hpp"
#include "host/app_handle.hpp"

namespace quil::desktop::commands {

using Task = boost::asio::awaitable<Reply>;

inline constexpr const char* kNotLoggedIn = "Non connecté";

// Session and account (session.cpp).
Task login(AppHandle app, std::string server, std::string email, std::string password, std::string device_name);
Task register_account(AppHandle app, std::string server, std::string email, std::string password,
                      std::optional<std::string> invite_code, std::optional<std::string> display_name);
Task logout(AppHandle app);
Task delete_account(AppHandle app, std::string password);
Task get_account(AppHandle app);
Task set_display_name(AppHandle app, std::string name);

// Devices, pairing and shares (devices.cpp).
Task refresh_devices(AppHandle app);
Task rename_device(AppHandle app, std::string device_id, std::string name);
Task revoke_device(AppHandle app, std::string device_id);
Task create_pairing_code(AppHandle app, std::vector<std::string> device_ids, std::uint32_t ttl_minutes);
Task redeem_pairing_code(AppHandle app, std::string code);
Task list_shares(AppHandle app);
Task remove_share(AppHandle app, std::string share_id);
Task remove_account_shares(AppHandle app, std::string user_id);
Task set_shared_devices(AppHandle app, std::string user_id, std::vector<std::string> device_ids);

// Settings and pickers (settings.cpp).
Task set_accept_policy(AppHandle app, client::AcceptPolicy policy);
Task change_download_dir(AppHandle app);
Task pick_files(AppHandle app);
Task pick_folder(AppHandle app);

// State snapshot (snapshot.cpp).
Task get_state(AppHandle app);

// Transfers (transfers.cpp).
Task send_files(AppHandle app, std::string device, std::vector<std::filesystem::path> files);
Task send_text(AppHandle app, std::string device, std::string text);
Task respond_transfer(AppHandle app, std::string transfer_id, bool accept);

// Updates (updates.cpp): the updater's check and install (update/check.hpp, update/install.hpp).
Task check_update(AppHandle app);
Task install_update(AppHandle app);

// The commands that run in the router (shell.cpp).
Reply clear_pending_send(AppHandle app);
Reply open_link(AppHandle app, std::string url);
Reply reveal(AppHandle app, std::filesystem::path path);
Reply set_autostart(AppHandle app, bool enabled);
Reply test_notification(AppHandle app);

}  // namespace quil::desktop::commands
