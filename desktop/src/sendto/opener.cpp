#include "sendto/opener.hpp"

#include <thread>

#include <gio/gio.h>

#include "util/log.hpp"

namespace quil::desktop::sendto {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

CoreError gio_error(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return CoreError::io(std::make_error_code(std::errc::io_error), std::move(text));
}

Status launch_default(const char* uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err))
    return gio_error(err, "no application can open this address");
  return ok_status();
}

bool is_folder(GFile* file) {
  return g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY;
}

Status ask_file_manager(const char* method, const char* uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return gio_error(err, "no session bus");
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kFileManagerName, kFileManagerPath, kFileManagerName, method,
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  g_object_unref(bus);
  if (!reply) return gio_error(err, "the file manager did not answer");
  g_variant_unref(reply);
  return ok_status();
}

// The folder that opening stands in for the file manager: the folder itself, or the one that
// holds the item. Nothing for a path without a parent.
GFile* folder_to_open(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFile* target = is_folder(file) ? g_object_ref(file) : g_file_get_parent(file);
  g_object_unref(file);
  return target;
}

// Whether anything at all can be asked, without asking yet: a session bus to reach the file
// manager on (its address is known, so no connection is made here), or else an application
// that opens the folder. When neither, the system's own texts for both.
Status can_reveal(const std::filesystem::path& path) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address) {
    g_free(address);
    return ok_status();
  }
  std::string bus_text = err && err->message ? err->message : "no session bus";
  if (err) g_error_free(err);
  GFile* folder = folder_to_open(path);
  if (!folder) return gio_error(nullptr, bus_text.c_str());
  err = nullptr;
  GAppInfo* handler = g_file_query_default_handler(folder, nullptr, &err);
  g_object_unref(folder);
  if (handler) {
    g_object_unref(handler);
    return ok_status();
  }
  std::string text = err && err->message ? err->message : "no application opens this folder";
  if (err) g_error_free(err);
  return CoreError::io(std::make_error_code(std::errc::io_error), text + " (" + bus_text + ")");
}

}  // namespace

Status GioOpener::open_uri(const std::string& uri) { return launch_default(uri.c_str()); }

Result<GioOpener::Revealed> GioOpener::reveal_now(const std::filesystem::path& path) {
  return reveal_path(path);
}

Result<GioOpener::Revealed> GioOpener::reveal_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  const bool folder = is_folder(file);
  char* uri = g_file_get_uri(file);
  Status asked = ask_file_manager(folder ? "ShowFolders" : "ShowItems", uri);
  g_free(uri);
  if (asked) {
    g_object_unref(file);
    return Revealed::FileManager;
  }
  g_object_unref(file);
  GFile* target = folder_to_open(path);
  if (!target) return std::move(asked).error();
  char* folder_uri = g_file_get_uri(target);
  g_object_unref(target);
  Status opened = launch_default(folder_uri);
  g_free(folder_uri);
  if (!opened) return std::move(opened).error();
  return Revealed::FolderOpened;
}

Status GioOpener::reveal(const std::filesystem::path& path) {
  // What cannot work at all is told to the caller; the rest, which may wait seconds for a
  // file manager started on demand, goes on a thread of its own.
  QUIL_CHECK(can_reveal(path));
  std::thread([path] {
    auto done = reveal_path(path);
    if (!done) log::warn("quillbarrow::shell", "could not reveal the item", {{"error", done.error().display()}});
  }).detach();
  return ok_status();
}

}  // namespace quil::desktop::sendto
