#include "sendto/desktop_entry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "records/json.hpp"

namespace quil::desktop::sendto {

std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view field_code) {
  std::string out;
  // GLib (Thunar, GNOME's session) looks the program up with its Exec word still escaped, so a
  // "%" in the program's own path ("%%" there) would make it drop the entry as a program that
  // is not installed; env then starts the program, whose path is an argument like any other.
  if (program.native().find('%') != std::string::npos) out = "/usr/bin/env -- ";
  out += quote_exec_argument(program.native());
  for (const auto& a : args) {
    out += ' ';
    out += quote_exec_argument(a);
  }
  if (!field_code.empty()) {
    out += ' ';
    out += field_code;
  }
  return out;
}

std::string quote_shell_argument(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> render_desktop_entry(const std::vector<DesktopEntryKey>& keys) {
  constexpr const char* kGroup = "Desktop Entry";
  GKeyFile* kf = g_key_file_new();
  g_key_file_set_string(kf, kGroup, "Type", "Application");
  g_key_file_set_string(kf, kGroup, "Version", "1.0");
  for (const auto& k : keys) {
    if (!json::valid_utf8(k.value)) {
      g_key_file_free(kf);
      return CoreError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                           "a desktop entry value is not UTF-8");
    }
    g_key_file_set_string(kf, kGroup, k.key.c_str(), k.value.c_str());
  }
  gsize length = 0;
  gchar* data = g_key_file_to_data(kf, &length, nullptr);
  std::string out(data ? data : "", data ? length : 0);
  g_free(data);
  g_key_file_free(kf);
  return out;
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return CoreError::io_from_errno(errno);
  auto fail = [&](int err) {
    ::close(fd);
    return CoreError::io_from_errno(err);
  };
  // The mode asked for holds whatever the umask or an older file of that name said.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return CoreError::io_from_errno(errno);
  return ok_status();
}

std::optional<std::filesystem::path> running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty() || !p.is_absolute()) return std::nullopt;
  // A replaced or deleted executable reads back as "<path> (deleted)": not a program to start.
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

}  // namespace quil::desktop::sendto
