/*
 * Switches the program's start with the session on and off through a single desktop entry file.
 * The file itself is the setting: is_enabled reads it afresh at each call and set_enabled writes
 * or deletes it, so a change made by another program is seen.
 */
#include "sendto/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <glib.h>

#include "sendto/desktop_entry.hpp"
#include "util/fs.hpp"

namespace quil::desktop::sendto {

std::optional<std::filesystem::path> default_autostart_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // An empty or relative value is treated as unset, since a relative one would depend on the
  // working directory. With "conf" here and HOME "/home/u", the base is /home/u/.config.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !std::filesystem::path(home).is_absolute()) return std::nullopt;
    base = std::filesystem::path(home) / ".config";
  }
  return base / "autostart" / std::string(kAutostartFile);
}

XdgAutostart::XdgAutostart(std::optional<std::filesystem::path> entry, ProgramPath program)
    : entry_(std::move(entry)), program_(std::move(program)) {
  // Calling an empty std::function throws, so the default lookup takes its place here.
  if (!program_) program_ = [] { return running_program(); };
}

bool XdgAutostart::is_enabled() {
  if (!entry_) return false;
  GKeyFile* kf = g_key_file_new();
  bool on = false;
  if (g_key_file_load_from_file(kf, entry_->c_str(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(kf, "Desktop Entry")) {
    GError* err = nullptr;
    bool hidden = g_key_file_get_boolean(kf, "Desktop Entry", "Hidden", &err);
    // A missing Hidden key reads as false and sets err. It is cleared because GLib needs a null
    // error pointer for the next call.
    g_clear_error(&err);
    bool gnome_on = true;
    if (g_key_file_has_key(kf, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr)) {
      gnome_on = g_key_file_get_boolean(kf, "Desktop Entry", "X-GNOME-Autostart-enabled", &err);
      // A value that is not a boolean also reads as false, with err set; it counts as on, so only
      // a readable false switches the entry off.
      if (err) gnome_on = true;
      g_clear_error(&err);
    }
    on = !hidden && gnome_on;
  }
  g_key_file_free(kf);
  return on;
}

Status XdgAutostart::set_enabled(bool enabled) {
  if (!entry_) return CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "the user's configuration folder is unknown");
  if (!enabled) {
    // ENOENT is accepted, so switching off twice succeeds.
    if (::unlink(entry_->c_str()) != 0 && errno != ENOENT) return CoreError::io_from_errno(errno);
    return ok_status();
  }
  // The program is looked up at each enabling, and both this and the rendering come before the
  // write, so a failure in either leaves an existing entry untouched.
  auto program = program_();
  if (!program)
    return CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                         "the path of the running program is unknown");
  std::string text = QUIL_TRY(render_desktop_entry({
      {"Name", "Quillbarrow"},
      {"Exec", exec_line(*program, {"--minimized"})},
      {"Icon", std::string(kAppId)},
      {"Terminal", "false"},
      {"X-GNOME-Autostart-enabled", "true"},
  }));
  return write_atomically(*entry_, text);
}

}  // namespace quil::desktop::sendto
