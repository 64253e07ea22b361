// "Send to" entries: the file managers' own send-to style menus, fed from per-user folders.
//
// Contract
// - Two folders, each in its own format: Thunar's "sendto" folder (desktop entries named
//   "<stem>.desktop", Exec with the "%F" field code for the chosen files, mode 0600) and GNOME
//   Files' scripts folder (scripts named "<stem>", mode 0700, that make every chosen file an
//   absolute path and start the program with them). default_send_to_places() finds them below
//   $XDG_DATA_HOME (else ~/.local/share); a folder that cannot be told is skipped.
// - Entries: one per device of the list except this one (`current`), stem "Quillbarrow - "
//   and the device label made a safe file name (a second device with the same stem gets
//   " (2)", then " (3)"...), description "Envoyer vers <label> avec Quillbarrow", starting
//   "send --device <id> <files...>" (the id is any text, carried as one argument by each
//   format's quoting; only an id holding a NUL byte, which no command line can carry, gets
//   no entry); then the chooser, stem "Quillbarrow…", description "Choisir un appareil
//   Quillbarrow", starting "send <files...>". Thunar shows the stem as the entry's name.
// - Owned entries: files of the folder whose name begins with "Quillbarrow" and ends with the
//   format's suffix (".desktop"; none for scripts), whoever made them; nothing else is touched.
// - renew(devices), per folder: create it (with parents), remove the owned entries, read the
//   running program's path, write the device entries in list order, then the chooser; the
//   first failure ends that folder's renewal (the entries before it stay). One warning per
//   renewal, target "quillbarrow::sendto", "could not update Send to shortcuts" with the first
//   failure's text in `error`; renew also answers that text. Never throws.
// - remove_all(): deletes the owned entries of both folders; failures are ignored, nothing is
//   logged.
// - Blocking file-system calls on the caller's thread; no state between calls. Renewals and
//   removals of one LinuxSendTo are serialised, so two at once never mix their entries.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.hpp"

namespace quil::desktop::sendto {

inline constexpr std::string_view kLogTarget = "quillbarrow::sendto";
inline constexpr std::string_view kRenewalWarning = "could not update Send to shortcuts";

struct SendToPlaces {
  std::optional<std::filesystem::path> thunar_dir;   // .../Thunar/sendto
  std::optional<std::filesystem::path> scripts_dir;  // .../nautilus/scripts
};

SendToPlaces default_send_to_places();

// What one entry starts: the program with these arguments, then the chosen files.
struct PlannedEntry {
  std::string stem;
  std::string description;
  std::vector<std::string> arguments;
};
// The entries for a device list, in writing order (devices, then the chooser), and the
// first device refused (its id holds a NUL byte), if any.
struct EntryPlan {
  std::vector<PlannedEntry> entries;
  std::optional<std::string> refused;
};
EntryPlan plan_entries(const std::vector<Device>& devices);

// The contents of one entry in each format.
Result<std::string> thunar_entry(const std::filesystem::path& program, const PlannedEntry& e);
std::string nautilus_script(const std::filesystem::path& program, const PlannedEntry& e);

class LinuxSendTo final : public SendToShortcuts {
 public:
  using ProgramPath = std::function<std::optional<std::filesystem::path>()>;
  explicit LinuxSendTo(SendToPlaces places = default_send_to_places(),
                       ProgramPath program = running_program_path());

  void refresh(const std::vector<Device>& devices) override;
  void remove_all() override;

  // refresh, answering the first failure's text (nothing when all went well).
  std::optional<std::string> renew(const std::vector<Device>& devices);

  static ProgramPath running_program_path();

 private:
  SendToPlaces places_;
  ProgramPath program_;
  std::mutex mu_;
};

}  // namespace quil::desktop::sendto
