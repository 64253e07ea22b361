// Installing the kept update: download beside the running executable, verify, replace, start
// the new program, end this one.
//
// Contract
// - install_update(app): takes the kept update out ("Aucune mise à jour en attente" when there
//   is none), then download_and_install, emitting "update-progress" [received, total or null]
//   per piece received (total: the answer's Content-Length when it is a decimal number). On
//   success it asks the application to exit with status 0 and answers success. Every failure
//   before the executable was replaced puts the update back (unless a newer check stored
//   another meanwhile), so the user can try again without waiting for the next check. A
//   failure after it (the new program could not be started) still ends this copy, which no
//   longer holds the single-instance lock: logged as an error, shown as a notification
//   "Quillbarrow" with the failure's text, exit status kRelaunchFailedStatus.
// - download_and_install(settings, update, progress), in this order, each step only after the
//   one before succeeded:
//   1. remove the files ".<program name>.update-*" (not folders) that a killed download left
//      in the executable's folder; read the public key and the release's signature;
//   2. create a private temporary file of that form in the executable's folder; a
//      folder that is not writable fails with "Impossible d'installer la mise à jour : le
//      dossier du programme n'est pas accessible en écriture." and nothing is touched;
//   3. download the address with Accept "application/octet-stream", within the settings'
//      connect and read limits, following at most 5 redirects to https addresses
//      (update/fetch.hpp), all of it within `download_deadline` ("the download of the update
//      took longer than <n> s"), and at most the announced length, or `max_download` bytes
//      when none is announced (an announced length above it fails before any byte is
//      written: "the update is larger than the most a download may bring (<n> bytes)"); a
//      status outside 200..299 fails with "Download request failed with status: <code>
//      <reason>";
//   4. read the downloaded file back and check its minisign signature against the key (key
//      id, the signature over the file or its BLAKE2b-512, the trusted comment);
//   5. give it the old executable's permissions (with the owner's read and execute) and rename
//      it over the executable;
//   6. call the settings' release_instance, then start the executable with restart_arguments
//      (no shell, in a session of its own, not waited for).
//   A failure removes the temporary file; before step 5 the executable is never touched.
//   `replaced` tells whether step 5 was reached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "update/outcome.hpp"
#include "update/pending_update.hpp"

namespace quil::desktop::update {

inline constexpr const char* kNoPendingUpdate = "Aucune mise à jour en attente";
// The exit status of a copy whose successor was put in place but could not be started.
inline constexpr int kRelaunchFailedStatus = 1;
inline constexpr const char* kFolderNotWritable =
    "Impossible d'installer la mise à jour : le dossier du programme n'est pas accessible en écriture.";

using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct InstallResult {
  std::optional<std::string> error;
  bool replaced = false;
};

boost::asio::awaitable<InstallResult> download_and_install(UpdaterSettings settings, Update update,
                                                           Progress progress);

boost::asio::awaitable<Outcome<void>> install_update(AppHandle app);

}  // namespace quil::desktop::update
