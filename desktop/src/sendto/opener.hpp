// Opening links and showing files with the desktop's own tools.
//
// Contract
// - open_uri(uri): the desktop's default handler for the link's scheme is started with the
//   link as it is (GIO's default-handler lookup: no shell, no argument parsing, no waiting for
//   the handler). Fails (kind Io) with GIO's text when no handler can be started.
// - reveal(path): asks the file manager over the session bus (org.freedesktop.FileManager1):
//   ShowFolders for a folder (links followed), ShowItems for anything else, a path that does
//   not exist included. When that call fails, the folder is opened with the default handler
//   instead: the folder itself, or the folder that holds the item. The item itself is never
//   opened or started, and a path is only ever handed on as a file:// address, so a name
//   beginning with "-" or holding blanks or quotes is never read as an option.
//   reveal() first checks, cheaply and without connecting, that something can be asked: the
//   session bus's address is known, or else an application opens the folder. When neither,
//   it fails (kind Io) with the system's texts, "<GIO's handler failure> (<GIO's bus
//   failure>)". Otherwise it does the rest on a thread of its own and answers at once (a file
//   manager started by bus activation can take seconds; the caller is the GTK thread); a
//   failure there is logged as a warning, target "quillbarrow::shell". reveal_now() does it
//   all on the caller's thread and answers the outcome.
// - Thread-safe: GIO's bus connection and launching may be used from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "host/app_handle.hpp"

namespace quil::desktop::sendto {

class GioOpener final : public Opener {
 public:
  Status open_uri(const std::string& uri) override;
  Status reveal(const std::filesystem::path& path) override;

  // How reveal_now went: through the file manager, or by opening the folder.
  enum class Revealed { FileManager, FolderOpened };
  Result<Revealed> reveal_now(const std::filesystem::path& path);

 private:
  static Result<Revealed> reveal_path(const std::filesystem::path& path);
};

}  // namespace quil::desktop::sendto
