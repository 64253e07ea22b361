// Sending files and texts to one device from the desktop.
//
// Contract
// - send_files_to_device(app, device, paths): nothing on success, else the message for the
//   front end: "Non connecté" without a receiver, the unknown-device text, the expansion's
//   error text, "Aucun fichier à envoyer (dossier vide ?)". On success one pending history
//   entry per file exists before it returns, and a detached task sends them one after the
//   other (active, then done or failed; progress at most every 250 ms and the last one), then
//   notifies a summary when the main window is hidden.
// - send_text_to_device(app, device, text): nothing on success, else "Non connecté", the
//   unknown-device text, "Le texte est vide", "Texte trop long : envoyez-le plutôt dans un
//   fichier". On success an active history entry exists and a detached task sends the text.
// - outgoing_progress(app, entry_id): the progress callback of one outgoing file, with a
//   throttle of its own on the state's progress clock: a report it lets through (the first,
//   the final one where bytes equal the total, and others at least 250 ms apart) sets the
//   entry's bytes, which emits one "history" event.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "relay/send.hpp"

namespace quil::desktop {

boost::asio::awaitable<std::optional<std::string>> send_files_to_device(AppHandle app, std::string device,
                                                                        std::vector<std::string> paths);
boost::asio::awaitable<std::optional<std::string>> send_text_to_device(AppHandle app, std::string device,
                                                                       std::string text);

relay::ProgressFn outgoing_progress(const AppHandle& app, std::string entry_id);

}  // namespace quil::desktop
