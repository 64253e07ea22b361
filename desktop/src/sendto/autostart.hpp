// Start with the user's session: the XDG autostart entry of the program.
//
// Contract
// - The entry is "<config>/autostart/fr.vemo.quillbarrow.desktop", <config> being
//   $XDG_CONFIG_HOME (else ~/.config) unless the caller names it. Its Exec line starts the
//   running program (its path quoted by the desktop-entry rules) with the one argument
//   "--minimized".
// - set_enabled(true) writes the entry atomically (folders created as needed), replacing one
//   that is there; set_enabled(false) deletes it (an absent entry is no failure). Errors are
//   kind Io; their display text is what the page shows.
// - is_enabled() reads the entry back: it exists, is a desktop entry, and is not switched
//   off by Hidden=true or X-GNOME-Autostart-enabled=false.
// - Blocking file-system calls on the caller's thread; no state but the two paths.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "host/app_handle.hpp"

namespace quil::desktop::sendto {

inline constexpr std::string_view kAutostartFile = "fr.vemo.quillbarrow.desktop";

std::optional<std::filesystem::path> default_autostart_file();

class XdgAutostart final : public Autostart {
 public:
  using ProgramPath = std::function<std::optional<std::filesystem::path>()>;
  // An empty file path: nothing can be enabled (set_enabled fails) and is_enabled is false.
  explicit XdgAutostart(std::optional<std::filesystem::path> entry = default_autostart_file(),
                        ProgramPath program = {});

  bool is_enabled() override;
  Status set_enabled(bool enabled) override;

  const std::optional<std::filesystem::path>& entry_path() const { return entry_; }

 private:
  std::optional<std::filesystem::path> entry_;
  ProgramPath program_;
};

}  // namespace quil::desktop::sendto
