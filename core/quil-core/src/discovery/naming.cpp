#include "discovery/naming.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <vector>

#include "discovery/utf8.hpp"
#include "util/log.hpp"

namespace quil::discovery {

namespace fs = std::filesystem;

namespace {

bool is_forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || utf8::is_bidi_control(c)) return true;
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/':
    case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_reserved_device_name(std::string_view name) {
  const std::string_view head = name.substr(0, name.find('.'));
  std::string up(head);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) &&
      up[3] >= '0' && up[3] <= '9') {
    return true;
  }
  return false;
}

void strip_trailing_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Splits at the last "." unless there is none or it is the first character.
std::pair<std::string_view, std::string_view> split_extension(std::string_view n) {
  const auto dot = n.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {n, {}};
  return {n.substr(0, dot), n.substr(dot)};
}

// stem + suffix + ext, shortened in the stem so the whole fits one component.
std::string fit_name(std::string_view stem, std::string_view ext, std::string_view suffix) {
  if (stem.size() + suffix.size() + ext.size() <= kMaxNameBytes) {
    std::string out(stem);
    out += suffix;
    out += ext;
    return out;
  }
  std::string joined;  // an absurdly long "extension" is shortened like the rest of the name
  constexpr std::size_t kMinStem = 16;
  if (ext.size() + suffix.size() + kMinStem > kMaxNameBytes) {
    joined = std::string(stem) + std::string(ext);
    stem = joined;
    ext = {};
  }
  std::string cut(utf8::prefix_within(stem, kMaxNameBytes - suffix.size() - ext.size()));
  if (ext.empty() && suffix.empty()) strip_trailing_dots_and_spaces(cut);
  if (cut.empty()) cut = "file";
  cut += suffix;
  cut += ext;
  return cut;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The first free numbered name in the folder, from attempt k on.
fs::path free_candidate(const fs::path& folder, const std::string& n, unsigned long long& k) {
  for (;; ++k) {
    fs::path candidate = folder / detail::numbered_name(n, k);
    if (!exists_no_follow(candidate)) return candidate;
  }
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A received name's first component never names the engine's own partial folder (whose files
// another transfer is writing), compared ignoring ASCII case for file systems that do.
std::string not_the_partial_folder(std::string piece) {
  const std::string_view partial = kPartialFolderName;
  const bool same = piece.size() == partial.size() && std::equal(piece.begin(), piece.end(), partial.begin(),
                                                                 [](char a, char b) {
                                                                   return std::tolower(static_cast<unsigned char>(a)) ==
                                                                          std::tolower(static_cast<unsigned char>(b));
                                                                 });
  return same ? "_" + piece : piece;
}

// The folder and the sanitized file name for a received name (folders created).
Result<std::pair<fs::path, std::string>> prepare_target(const fs::path& base, std::string_view name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      std::string piece = utf8::trim(name.substr(start, i - start));
      if (!piece.empty() && piece != "." && piece != "..") pieces.push_back(std::move(piece));
      start = i + 1;
    }
  }
  if (pieces.empty()) return std::pair<fs::path, std::string>{base, sanitize_file_name("file")};
  fs::path folder = base;
  const std::size_t folders = std::min(pieces.size() - 1, kMaxReceivedFolders);
  for (std::size_t i = 0; i < folders; ++i) {
    std::string piece = sanitize_file_name(pieces[i]);
    folder /= i == 0 ? not_the_partial_folder(std::move(piece)) : std::move(piece);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return CoreError::io(ec);
  std::string file = sanitize_file_name(pieces.back());
  if (folders == 0) file = not_the_partial_folder(std::move(file));
  return std::pair<fs::path, std::string>{folder, std::move(file)};
}

Result<fs::path> place_in_folder(const fs::path& source, const fs::path& folder, const std::string& n) {
  unsigned long long k = 0;
  for (;;) {
    fs::path candidate = free_candidate(folder, n, k);
    const std::error_code ec = detail::move_noreplace(source, candidate);
    if (!ec) return candidate;
    if (ec != std::errc::file_exists) return CoreError::io(ec);
    // Another receive took this name between the check and the move: try the next one.
    ++k;
  }
}

}  // namespace

namespace {

template <typename Pred>
std::string replace_with_underscore(std::string_view text, Pred pred) {
  std::u32string d = utf8::decode(text);
  for (char32_t& c : d) {
    if (pred(c)) c = U'_';
  }
  return utf8::encode(d);
}

}  // namespace

std::string replace_forbidden_chars(std::string_view text) { return replace_with_underscore(text, is_forbidden); }

std::string replace_bidi_controls(std::string_view text) {
  return replace_with_underscore(text, utf8::is_bidi_control);
}

std::string last_path_component(std::string_view name) {
  std::size_t i = name.size();
  while (i > 0 && !is_separator(name[i - 1])) --i;
  return std::string(name.substr(i));
}

std::string sanitize_file_name(std::string_view name) {
  // Trimming and stripping each can uncover what the other removes ("a\u00a0.." loses its dots,
  // then its no-break space), so both run until neither changes the name: the result is then
  // one that sanitising again keeps as it is.
  std::string s = replace_forbidden_chars(last_path_component(name));
  for (;;) {
    std::string t = utf8::trim(s);
    strip_trailing_dots_and_spaces(t);
    if (t == s) break;
    s = std::move(t);
  }
  if (s.empty() || s == "." || s == "..") return "file";
  if (is_reserved_device_name(s)) s = "_" + s;
  if (s.size() > kMaxNameBytes) {
    const auto [stem, ext] = split_extension(s);
    s = fit_name(stem, ext, {});
  }
  return s;
}

fs::path unique_path(const fs::path& folder, std::string_view name) {
  unsigned long long k = 0;
  return free_candidate(folder, sanitize_file_name(name), k);
}

Result<fs::path> received_file_path(const fs::path& base, std::string_view name) {
  auto target = prepare_target(base, name);
  if (!target) return std::move(target).error();
  unsigned long long k = 0;
  return free_candidate(target->first, target->second, k);
}

std::string text_title(std::string_view text) {
  std::string line;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      std::string_view l = text.substr(start, i - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      std::string t = utf8::trim(l);
      if (!t.empty()) {
        line = std::move(t);
        break;
      }
      start = i + 1;
    }
  }
  std::u32string title = utf8::decode(line);
  for (char32_t& c : title) {
    if (c == U'/' || c == U'\\') c = U'\u2215';
  }
  if (utf8::trim(text) == line && title.size() <= kTitleChars) return utf8::encode(title);
  title.resize(std::min(title.size(), kTitleChars));
  return utf8::encode(title) + "\u2026";
}

Result<fs::path> place_file_noreplace(const fs::path& source, const fs::path& target) {
  return place_in_folder(source, target.parent_path(), target.filename().string());
}

Result<fs::path> place_received_file(const fs::path& source, const fs::path& base, std::string_view name) {
  auto target = prepare_target(base, name);
  if (!target) return std::move(target).error();
  return place_in_folder(source, target->first, target->second);
}

namespace detail {

std::string numbered_name(std::string_view name, unsigned long long k) {
  if (k == 0) return std::string(name);
  const auto [stem, ext] = split_extension(name);
  return fit_name(stem, ext, " (" + std::to_string(k) + ")");
}

namespace {

bool refused_by_file_system(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EPERM;
}

std::error_code move_by_link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    // The file is in place under its final name; the leftover name is only clutter.
    log::warn(log::kNamingTarget, "could not remove the moved file's old name",
              {{"path", from.string()}, {"error", last_error().message()}});
  }
  return {};
}

std::error_code move_by_placeholder(const fs::path& from, const fs::path& to) {
  // Claim the name exclusively first; the rename then only replaces our own empty file.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(to.c_str());
    return ec;
  }
  return {};
}

}  // namespace

std::error_code move_noreplace(const fs::path& from, const fs::path& to, MoveMethod method) {
  if (method == MoveMethod::Auto) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    // EINVAL/ENOSYS/ENOTSUP: this file system (or kernel) has no rename-without-replace.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) {
      return std::error_code(err, std::generic_category());
    }
    method = MoveMethod::Link;
  }
  if (method == MoveMethod::Link) {
    const std::error_code ec = move_by_link(from, to);
    if (!ec || !refused_by_file_system(ec.value())) return ec;
    // No hard links here (some removable-media file systems): claim the name instead.
  }
  return move_by_placeholder(from, to);
}

}  // namespace detail

}  // namespace quil::discovery
