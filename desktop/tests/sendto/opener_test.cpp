// The opener against a private session bus (GLib's GTestDBus runs its own dbus-daemon) with a
// stand-in org.freedesktop.FileManager1 that records what it is asked, and XDG settings whose
// default handlers for web links and folders are a recording stand-in program.
#include "sendto/opener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace quil::desktop::sendto {
namespace {

namespace fs = std::filesystem;
using quil::desktop::test::wait_for_record;
using quil::desktop::test::write_stand_in;

// Set once, before GLib first reads the XDG folders or the session bus address.
struct Desktop {
  // Declared before handler, which is built from this path while members are initialised in order.
  quil::test::TempDir tmp;
  fs::path handler = tmp / "bin/handler";
  GTestDBus* bus = nullptr;

  // Lays out the XDG folders first, then points the environment at them, and starts the bus last.
  // g_test_dbus_up puts the private bus address into this process's environment, so GLib code that
  // looks up the session bus afterwards reaches it.
  Desktop() {
    fs::create_directories(tmp / "data/applications");
    fs::create_directories(tmp / "config");
    // Stays empty, as does sysconfig: with XDG_DATA_DIRS and XDG_CONFIG_DIRS set to them, handlers
    // installed on the machine cannot be picked in place of the recording one.
    fs::create_directories(tmp / "sysdata");
    fs::create_directories(tmp / "sysconfig");
    // The handler's path goes into Exec without quotes, so the temporary folder's path must hold
    // no blanks. %u makes the launch pass a single link or path.
    tmp.write("data/applications/quil-test-handler.desktop",
              "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + handler.string() +
                  " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;inode/directory;\n");
    tmp.write("config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=quil-test-handler.desktop\n"
              "x-scheme-handler/http=quil-test-handler.desktop\n"
              "inode/directory=quil-test-handler.desktop\n");
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (tmp / "sysdata").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (tmp / "sysconfig").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
  }
  ~Desktop() {
    g_test_dbus_down(bus);
    g_object_unref(bus);
  }
  // The handler records into a fresh file for each test.
  fs::path fresh_record(const std::string& name) {
    // The desktop entry keeps naming the same handler path while the program behind it is
    // rewritten to record elsewhere. A new name for each launch, such as uri-record-0 then
    // uri-record-1, keeps an old record from satisfying the next wait.
    fs::path record = tmp / name;
    write_stand_in(handler, record);
    return record;
  }
};

// Built at the first call and never deleted, so the bus outlives the tests that share it.
// Initialisation of a local static is thread-safe, which matters because FakeFileManager::run also
// calls this from its own thread.
Desktop& desktop() {
  static Desktop* d = new Desktop();
  return *d;
}

// A stand-in file manager on its own connection and main-loop thread.
class FakeFileManager {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startup_id;
  };

  // Returns only once run() has tried to register the object and take the name, so a test can
  // check owns_name() straight away.
  FakeFileManager() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Started in the body, when the mutex, the condition variable and the flags declared after
    // thread_ already exist for run() to use.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeFileManager() {
    // This thread does not have ctx_ as its default context, so the quit is queued there and runs
    // inside the loop. A direct g_main_loop_quit could come before g_main_loop_run and be lost,
    // leaving the join below waiting for good.
    g_main_context_invoke(ctx_, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    // run() uses the loop and the context until its end, so both are released after the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // Read without the lock: run() writes owned_ before it sets ready_ under mu_, and the
  // constructor has waited for ready_ under the same mutex.
  bool owns_name() const { return owned_; }

  // Takes the oldest call off the queue, waiting up to 20 seconds for one to arrive; nullopt means
  // that none came.
  std::optional<Call> next_call() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !calls_.empty(); }))
      return std::nullopt;
    Call c = calls_.front();
    calls_.erase(calls_.begin());
    return c;
  }
  // Counts the calls still queued; those already handed out by next_call are gone from it.
  std::size_t calls_seen() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    Call c;
    c.method = method;
    const gchar** uris = nullptr;
    const gchar* startup = nullptr;
    // "^a&s" allocates just the array and "&s" nothing: the texts still belong to params. They are
    // therefore copied into c, and the array alone is freed with g_free.
    g_variant_get(params, "(^a&s&s)", &uris, &startup);
    for (auto* u = uris; u && *u; ++u) c.uris.emplace_back(*u);
    c.startup_id = startup ? startup : "";
    g_free(uris);
    {
      // The call is queued before the reply goes out, so a caller that waits for the reply finds
      // it recorded when it returns.
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(c));
    }
    self->cv_.notify_all();
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  void run() {
    // GDBus delivers calls on the context that is the thread default when the object is
    // registered. Without this push, on_call would not be dispatched by loop_.
    g_main_context_push_thread_default(ctx_);
    const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    const char* address = g_test_dbus_get_bus_address(desktop().bus);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint reg = 0;
    if (conn) {
      // The object is exported before the name is requested, so whoever sees the name on the bus
      // also finds the object behind it.
      reg = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
      // In D-Bus, flag 4 means not to queue for the name: the answer is final, and 1 says this
      // connection is now its primary owner.
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    {
      // Set on failure too, so the constructor cannot hang; the test then sees owns_name() return
      // false.
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // Closing the connection gives the name back to the bus. The destructor waits for this, so a
    // later test that needs no file manager finds none.
    if (conn) {
      if (reg) g_dbus_connection_unregister_object(conn, reg);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx_);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<Call> calls_;
};

// Gives the escaped form, in which a blank becomes %20 and a double quote %22. The path must be
// absolute, otherwise GLib returns null and the result is empty.
std::string uri_of(const fs::path& absolute) {
  gchar* u = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  std::string s = u ? u : "";
  g_free(u);
  return s;
}

class Opener : public ::testing::Test {
 protected:
  // The fixture's members exist before this runs, so in the first test the private settings apply
  // to calls on opener, not to its construction.
  void SetUp() override { (void)desktop(); }
  quil::test::TempDir tmp;
  GioOpener opener;
};

TEST_F(Opener, RevealAsksTheFileManagerForFoldersAndItemsAndNeverTakesAPathForAnOption) {
  FakeFileManager fm;
  ASSERT_TRUE(fm.owns_name());
  fs::create_directories(tmp / "dossier");
  fs::create_directories(tmp / "lien vers/..");
  tmp.write("fichier.txt", "x");
  tmp.write("-x", "x");
  tmp.write("--help", "x");
  tmp.write("blanc \"et\" 'guillemets' $(id).sh", "#!/bin/sh\ntouch ran\n");
  fs::create_symlink(tmp / "dossier", tmp / "lien");
  const fs::path old_cwd = fs::current_path();
  // The relative cases need this: "-x" must be asked for as the full URI of tmp/-x, which cannot
  // be read as an option.
  fs::current_path(tmp.path());
  struct Case {
    fs::path given;
    std::string method;
    fs::path shown;
  };
  // A folder, or a link to one, is shown with ShowFolders and under the given path, not the link's
  // target. A file goes to ShowItems, and so does a path that does not exist.
  const std::vector<Case> cases = {
      {tmp / "dossier", "ShowFolders", tmp / "dossier"},
      {tmp / "lien", "ShowFolders", tmp / "lien"},
      {tmp / "fichier.txt", "ShowItems", tmp / "fichier.txt"},
      {tmp / "absent.txt", "ShowItems", tmp / "absent.txt"},
      {"-x", "ShowItems", tmp / "-x"},
      {"--help", "ShowItems", tmp / "--help"},
      {tmp / "blanc \"et\" 'guillemets' $(id).sh", "ShowItems",
       tmp / "blanc \"et\" 'guillemets' $(id).sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    auto done = opener.reveal_now(c.given);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, GioOpener::Revealed::FileManager);
    auto call = fm.next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method, c.method);
    EXPECT_EQ(call->uris, (std::vector<std::string>{uri_of(c.shown)}));
  }
  fs::current_path(old_cwd);
  EXPECT_FALSE(fs::exists(tmp / "ran"));

  // The page's call does the same off the caller's thread and answers at once.
  ASSERT_TRUE(opener.reveal(tmp / "fichier.txt"));
  auto call = fm.next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method, "ShowItems");
  EXPECT_EQ(call->uris, (std::vector<std::string>{uri_of(tmp / "fichier.txt")}));
}

TEST_F(Opener, WithoutAFileManagerOnTheBusTheFolderIsOpenedNeverTheItem) {
  fs::create_directories(tmp / "dossier");
  // A program that leaves a trace when run: opening the item instead of its folder could create
  // "ran".
  tmp.write("dossier/programme.sh", "#!/bin/sh\ntouch ran\n");
  ::chmod((tmp / "dossier/programme.sh").c_str(), 0755);
  struct Case {
    fs::path given;
    fs::path opened;
  };
  // A folder is opened itself, while a file and a missing path both lead to their parent.
  const std::vector<Case> cases = {
      {tmp / "dossier", tmp / "dossier"},
      {tmp / "dossier/programme.sh", tmp / "dossier"},
      {tmp / "dossier/-absent", tmp / "dossier"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    const fs::path record = desktop().fresh_record("folder-record-" + std::to_string(n++));
    auto done = opener.reveal_now(c.given);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, GioOpener::Revealed::FolderOpened);
    // The handler runs as a separate process, so its record may appear after reveal_now has
    // returned. Its first entry is the handler's own path and the second is the argument.
    auto args = wait_for_record(record);
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 2u);
    // GIO hands a local folder to a %u handler as its path.
    EXPECT_EQ((*args)[1], c.opened.string());
  }
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST_F(Opener, OpenUriHandsTheLinkAsItIsToTheDefaultHandler) {
  // The second link is full of shell syntax and the third has no host: neither may be altered,
  // split or refused.
  const std::vector<std::string> links = {
      "https://exemple.fr/",
      "http://exemple.fr/chemin?q=1&r=$(id)`id`;x|y",
      "https://",
  };
  int n = 0;
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    const fs::path record = desktop().fresh_record("uri-record-" + std::to_string(n++));
    auto done = opener.open_uri(link);
    ASSERT_TRUE(done) << done.error().display();
    auto args = wait_for_record(record);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<std::string>{desktop().handler.string(), link}));
  }
  // A scheme nothing handles is a failure the caller sees.
  EXPECT_FALSE(opener.open_uri("quil-unknown-scheme://x"));
}

}  // namespace
}  // namespace quil::desktop::sendto
