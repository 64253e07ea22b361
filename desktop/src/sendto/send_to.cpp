#include "sendto/send_to.hpp"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/naming.hpp"
#include "records/api.hpp"
#include "sendto/desktop_entry.hpp"
#include "util/log.hpp"

namespace quil::desktop::sendto {
namespace {

constexpr std::string_view kPrefix = "Quillbarrow";
constexpr std::string_view kDeviceStem = "Quillbarrow - ";
constexpr std::string_view kChooserStem = "Quillbarrow\u2026";
constexpr std::string_view kThunarSuffix = ".desktop";
constexpr std::size_t kMaxName = 255;
// Room kept in a file name for the format's suffix and a " (NN)" of a repeated label.
constexpr std::size_t kReserve = 24;

struct Format {
  std::filesystem::path dir;
  std::string_view suffix;
  bool script;
};

// At most `max` bytes of a UTF-8 text, cut at a character boundary.
std::string utf8_prefix(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

bool owned(const std::string& name, std::string_view suffix) {
  if (name.size() < kPrefix.size() + suffix.size()) return false;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void remove_owned(const std::filesystem::path& dir, std::string_view suffix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!owned(path.filename().native(), suffix)) continue;
    // unlink, not a recursive removal: a folder of such a name stays.
    (void)::unlink(path.c_str());
  }
}

Status program_present(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return CoreError::io_from_errno(errno);
  if (!S_ISREG(st.st_mode)) return CoreError::io_from_errno(EACCES);
  return ok_status();
}

Status write_entry(const Format& f, const std::filesystem::path& program, const PlannedEntry& e) {
  QUIL_CHECK(program_present(program));
  const auto path = f.dir / (e.stem + std::string(f.suffix));
  if (f.script) return write_private_file(path, nautilus_script(program, e), 0700);
  std::string text = QUIL_TRY(thunar_entry(program, e));
  return write_private_file(path, text, 0600);
}

// One folder's renewal; the first failure's text.
std::optional<std::string> renew_folder(const Format& f, const LinuxSendTo::ProgramPath& program,
                                        const EntryPlan& plan) {
  std::error_code ec;
  std::filesystem::create_directories(f.dir, ec);
  if (ec) return CoreError::io(ec).display();
  // Removed first: a program deleted while it runs cannot tell its path, and its entries
  // would otherwise stay behind, pointing at nothing.
  remove_owned(f.dir, f.suffix);
  auto exe = program ? program() : std::nullopt;
  if (!exe) return std::string("the path of the running program is unknown");
  for (const auto& e : plan.entries) {
    auto written = write_entry(f, *exe, e);
    if (!written) return written.error().display();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home && std::filesystem::path(home).is_absolute())
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace

SendToPlaces default_send_to_places() {
  SendToPlaces p;
  if (auto base = data_home()) {
    p.thunar_dir = *base / "Thunar" / "sendto";
    p.scripts_dir = *base / "nautilus" / "scripts";
  }
  return p;
}

EntryPlan plan_entries(const std::vector<Device>& devices) {
  EntryPlan plan;
  std::set<std::string> stems;
  for (const auto& d : devices) {
    if (d.current) continue;
    // Any text is an id: the quoting of each format carries it as one argument. Only a NUL
    // byte cannot be part of a command line at all.
    if (d.id.find('\0') != std::string::npos) {
      if (!plan.refused) plan.refused = d.id;
      continue;
    }
    const std::string label = device_label(d);
    const std::string clean = utf8_prefix(discovery::sanitize_file_name(label),
                                          kMaxName - kDeviceStem.size() - kReserve);
    std::string stem = std::string(kDeviceStem) + clean;
    for (unsigned k = 2; stems.count(stem) != 0; ++k)
      stem = std::string(kDeviceStem) + clean + " (" + std::to_string(k) + ")";
    stems.insert(stem);
    plan.entries.push_back({stem, "Envoyer vers " + label + " avec Quillbarrow",
                            {"send", "--device", d.id}});
  }
  plan.entries.push_back({std::string(kChooserStem), "Choisir un appareil Quillbarrow", {"send"}});
  return plan;
}

Result<std::string> thunar_entry(const std::filesystem::path& program, const PlannedEntry& e) {
  return render_desktop_entry({
      {"Name", e.stem},
      {"Comment", e.description},
      {"Exec", exec_line(program, e.arguments, "%F")},
      {"Icon", std::string(kAppId)},
      {"Terminal", "false"},
  });
}

std::string nautilus_script(const std::filesystem::path& program, const PlannedEntry& e) {
  // GNOME Files runs the script in the shown folder with the chosen names relative to it;
  // the program gets absolute paths, so a name such as "-x" or "--device" is only a path.
  std::string s =
      "#!/bin/sh\n"
      "for f do\n"
      "  case $f in\n"
      "    /*) ;;\n"
      "    *) f=$PWD/$f ;;\n"
      "  esac\n"
      "  set -- \"$@\" \"$f\"\n"
      "  shift\n"
      "done\n"
      "exec ";
  s += quote_shell_argument(program.native());
  for (const auto& a : e.arguments) {
    s += ' ';
    s += quote_shell_argument(a);
  }
  s += " \"$@\"\n";
  return s;
}

LinuxSendTo::LinuxSendTo(SendToPlaces places, ProgramPath program)
    : places_(std::move(places)), program_(std::move(program)) {}

LinuxSendTo::ProgramPath LinuxSendTo::running_program_path() {
  return [] { return running_program(); };
}

std::optional<std::string> LinuxSendTo::renew(const std::vector<Device>& devices) {
  std::lock_guard lock(mu_);
  const EntryPlan plan = plan_entries(devices);
  std::optional<std::string> first;
  if (plan.refused) first = "a device identifier holds a NUL byte";
  std::vector<Format> formats;
  if (places_.thunar_dir) formats.push_back({*places_.thunar_dir, kThunarSuffix, false});
  if (places_.scripts_dir) formats.push_back({*places_.scripts_dir, {}, true});
  for (const auto& f : formats) {
    auto failed = renew_folder(f, program_, plan);
    if (failed && !first) first = std::move(failed);
  }
  if (first) log::warn(kLogTarget, kRenewalWarning, {{"error", *first}});
  return first;
}

void LinuxSendTo::refresh(const std::vector<Device>& devices) { (void)renew(devices); }

void LinuxSendTo::remove_all() {
  std::lock_guard lock(mu_);
  if (places_.thunar_dir) remove_owned(*places_.thunar_dir, kThunarSuffix);
  if (places_.scripts_dir) remove_owned(*places_.scripts_dir, {});
}

}  // namespace quil::desktop::sendto
