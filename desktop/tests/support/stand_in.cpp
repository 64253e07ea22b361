/*
 * Lets tests see which arguments a program receives when it is started through a desktop entry or
 * directly. A small shell script takes the program's place and writes its arguments to a record
 * file, which wait_for_record() turns back into a list. Entries can be checked without starting
 * anything, by expanding their Exec line, or launched for real through GIO. An old record must be
 * removed before the next run, since waiting ends as soon as the file exists.
 */
#include "support/stand_in.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace quil::desktop::test {
namespace {

// Within single quotes the shell treats no character as special except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

// Creates the program's folder but not the record's, which must exist before the script runs.
void write_stand_in(const std::filesystem::path& program, const std::filesystem::path& record) {
  std::filesystem::create_directories(program.parent_path());
  // The script writes here first and then renames, so a waiting test never reads a half-written
  // record. Being in the same folder keeps the rename atomic.
  const std::string tmp = record.string() + ".part";
  std::ofstream out(program, std::ios::binary | std::ios::trunc);
  out << "#!/bin/sh\n"
      << "printf '%s\\0' \"$0\" \"$@\" > " << sh_quote(tmp) << " && mv -f " << sh_quote(tmp) << ' '
      << sh_quote(record.string()) << "\n";
  // Closed before anything runs it: this flushes the script, and Linux refuses to execute a file
  // that is still open for writing.
  out.close();
  ::chmod(program.c_str(), 0755);
}

// The file is looked for before the clock, so an existing record is returned even with a limit of
// 0.
std::optional<std::vector<std::string>> wait_for_record(const std::filesystem::path& record,
                                                        std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(record)) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string bytes = quil::test::read_file(record);
  std::vector<std::string> args;
  std::string cur;
  // A NUL ends each argument rather than separating two, so empty ones survive: a, NUL, NUL, b,
  // NUL gives "a", "" and "b".
  for (char c : bytes) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

// nullopt stands for an unreadable file as well as a missing group or key. GLib undoes the key
// file's own escapes here, so exec_argv() has only shell quoting left to handle.
std::optional<std::string> entry_value(const std::filesystem::path& entry, const char* key) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr);
    if (v) out = v;
    g_free(v);
  }
  g_key_file_free(kf);
  return out;
}

std::optional<std::vector<std::string>> exec_argv(const std::filesystem::path& entry,
                                                  const std::vector<std::string>& files) {
  auto exec = entry_value(entry, "Exec");
  if (!exec) return std::nullopt;
  std::string expanded;
  for (std::size_t i = 0; i < exec->size(); ++i) {
    char c = (*exec)[i];
    if (c == '%' && i + 1 < exec->size()) {
      char code = (*exec)[++i];
      if (code == '%') {
        expanded += '%';
      } else if (code == 'F') {
        // Each path is quoted, so "/a b" stays one argument after the parsing below. Without
        // files, %F adds no argument at all.
        for (std::size_t k = 0; k < files.size(); ++k) {
          if (k) expanded += ' ';
          gchar* q = g_shell_quote(files[k].c_str());
          expanded += q;
          g_free(q);
        }
      } else {
        return std::nullopt;  // no other field code is expected in these entries
      }
    } else {
      expanded += c;
    }
  }
  gint argc = 0;
  gchar** argv = nullptr;
  // Fails on unbalanced quotes or an empty command, and then leaves no argv to free.
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

namespace {
void remember_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }
}  // namespace

bool launch_entry(const std::filesystem::path& entry, const std::vector<std::string>& files) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return false;
  GList* uris = nullptr;
  for (const auto& f : files) {
    GFile* file = g_file_new_for_path(f.c_str());
    // g_file_get_uri returns a new string that the list owns until g_list_free_full below.
    uris = g_list_append(uris, g_file_get_uri(file));
    g_object_unref(file);
  }
  GPid pid = 0;
  GError* err = nullptr;
  // Without the do-not-reap flag GLib would collect the child itself, and waitpid could not get
  // its exit status. pid keeps the last process started, which suits an entry whose single command
  // takes all the files.
  gboolean ok = g_desktop_app_info_launch_uris_as_manager(
      info, uris, nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      remember_pid, &pid, &err);
  g_list_free_full(uris, g_free);
  g_object_unref(info);
  if (err) {
    g_error_free(err);
  }
  if (!ok || pid <= 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives the exit code, 126 if cwd cannot be entered, 127 if the program cannot be executed, and -1
// if fork or waitpid fails or a signal ended it. A relative program path is resolved from cwd,
// because the child changes folder first.
int run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd) {
  // Built before the fork, so the child need not allocate memory, which can deadlock if another
  // thread held the allocator's lock. The pointers borrow from program and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With ec, a folder that is missing or cannot be opened gives an empty set instead of throwing.
  // Subfolders are listed by name but not entered.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace quil::desktop::test
