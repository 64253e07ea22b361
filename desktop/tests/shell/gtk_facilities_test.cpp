// Real GTK under xvfb-run on a private session bus: the window, the clipboard and the
// choosers, driven the way the user's desktop drives them (the tray has tray_test.cpp).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "fake_session_services.hpp"
#include "shell/gtk_facilities.hpp"
#include "shell/gtk_thread.hpp"
#include "shell/main_window.hpp"
#include "spin.hpp"
#include "support/temp_dir.hpp"

namespace quil::desktop::shell {
namespace {

using namespace std::chrono_literals;
using test::spin_until;

constexpr std::string_view kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' fill='red'/></svg>";

// How long a test waits for what it expects of the loop.
constexpr auto kWait = 5000ms;

class GtkShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under xvfb-run)"; }
};

TEST_F(GtkShell, WindowStartsHiddenAndCloseOnlyHidesIt) {
  GtkWindow* win = create_main_window({});
  GtkMainWindow facility(win);
  int w = 0, h = 0;
  gtk_window_get_default_size(win, &w, &h);
  EXPECT_EQ(w, 880);
  EXPECT_EQ(h, 640);
  EXPECT_FALSE(facility.is_visible());

  // show() from another thread: the work happens on the GTK thread.
  std::thread([&] { facility.show(); }).join();
  ASSERT_TRUE(spin_until([&] { return facility.is_visible(); }, kWait));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win)));

  gtk_window_close(win);  // what the title bar's close button asks
  ASSERT_TRUE(spin_until([&] { return !facility.is_visible(); }, kWait));
  EXPECT_TRUE(GTK_IS_WINDOW(win));  // still alive: shown again as it was
  facility.show();
  ASSERT_TRUE(spin_until([&] { return facility.is_visible(); }, kWait));

  gtk_widget_destroy(GTK_WIDGET(win));
  // A task that asks for the window after the end of the run (the window is gone) does
  // nothing, from any thread, and touches nothing of the window (with fatal criticals).
  EXPECT_FALSE(facility.is_visible());
  std::thread([&] { facility.show(); }).join();
  facility.show();
  spin_until([] { return false; }, 200ms);
  EXPECT_FALSE(facility.is_visible());
}

TEST(WindowPosition, OnlyTwoWholeNumbersMakeAPosition) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> want;
  };
  const Case cases[] = {
      {"0,0", std::pair{0, 0}},   {"920,40", std::pair{920, 40}}, {"100000,1", std::pair{100000, 1}},
      {"", std::nullopt},         {"920", std::nullopt},          {"920,", std::nullopt},
      {",40", std::nullopt},      {"a,b", std::nullopt},          {"-5,40", std::nullopt},
      {"+5,40", std::nullopt},    {"5,40,1", std::nullopt},       {" 5,40", std::nullopt},
      {"100001,0", std::nullopt}, {"99999999999,0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_position(c.text), c.want) << c.text;
}

// Under a bare X server (no window manager) a window stays where it opens: at the position
// given, else centred.
TEST_F(GtkShell, AWindowWithAPositionOpensThere) {
  MainWindowSpec spec;
  spec.position = std::pair{37, 51};
  GtkWindow* win = create_main_window(spec);
  gtk_widget_show(GTK_WIDGET(win));
  int x = -1, y = -1;
  ASSERT_TRUE(spin_until([&] {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win));
    if (g == nullptr || !gdk_window_is_viewable(g)) return false;
    gdk_window_get_origin(g, &x, &y);
    return true;
  }, kWait));
  EXPECT_EQ(x, 37);
  EXPECT_EQ(y, 51);
  gtk_widget_destroy(GTK_WIDGET(win));

  GtkWindow* centred = create_main_window({});
  gtk_widget_show(GTK_WIDGET(centred));
  ASSERT_TRUE(spin_until([&] {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(centred));
    if (g == nullptr || !gdk_window_is_viewable(g)) return false;
    gdk_window_get_origin(g, &x, &y);
    return true;
  }, kWait));
  EXPECT_EQ(x, (1280 - 880) / 2);
  EXPECT_EQ(y, (1024 - 640) / 2);
  gtk_widget_destroy(GTK_WIDGET(centred));
}

TEST_F(GtkShell, HandOversRunInOrderOnTheGtkThread) {
  std::vector<int> seen;
  std::thread::id gtk_thread = std::this_thread::get_id();
  bool all_on_gtk = true;
  std::thread([&] {
    for (int i = 0; i < 500; ++i)
      on_gtk([&, i] {
        all_on_gtk = all_on_gtk && std::this_thread::get_id() == gtk_thread;
        seen.push_back(i);
      });
  }).join();
  ASSERT_TRUE(spin_until([&] { return seen.size() == 500; }, kWait));
  EXPECT_TRUE(all_on_gtk);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(GtkShell, ClipboardHoldsTheWrittenText) {
  GtkClipboardText clipboard;
  std::optional<bool> ok;
  clipboard.write_text("Bonjour l'été \xE2\x9C\x93", [&](bool r) { ok = r; });
  ASSERT_TRUE(spin_until([&] { return ok.has_value(); }, kWait));
  EXPECT_TRUE(*ok);
  char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Bonjour l'été \xE2\x9C\x93");
  g_free(text);
}

// The chooser GTK shows when no portal is there: answered like a user would.
GtkDialog* open_chooser() {
  GtkDialog* found = nullptr;
  spin_until([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr; t = t->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) found = GTK_DIALOG(t->data);
    g_list_free(tops);
    return found != nullptr;
  }, kWait);
  return found;
}

TEST_F(GtkShell, ChoosersAnswerTheChoiceOrNothingWhenCancelled) {
  quil::test::TempDir tmp;
  auto a = tmp.write("files/a.txt", "a");
  auto b = tmp.write("files/b.txt", "b");
  std::filesystem::create_directory(tmp / "dest");
  GtkWindow* win = create_main_window({});
  GtkFileDialogs dialogs(win);

  // pick_files cancelled: empty.
  std::optional<std::vector<std::filesystem::path>> files;
  dialogs.pick_files([&](auto r) { files = std::move(r); });
  GtkDialog* d = open_chooser();
  ASSERT_NE(d, nullptr);
  gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return files.has_value(); }, kWait));
  EXPECT_TRUE(files->empty());

  // pick_files with two files chosen.
  files.reset();
  dialogs.pick_files([&](auto r) { files = std::move(r); });
  d = open_chooser();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d)));
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), (tmp / "files").c_str());
  spin_until([] { return false; }, 500ms);  // the folder loads asynchronously
  gtk_file_chooser_select_all(GTK_FILE_CHOOSER(d));  // like Ctrl+A over the two files
  spin_until([] { return false; }, 300ms);
  gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return files.has_value(); }, kWait));
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{a, b}));

  // pick_folder cancelled: nothing; chosen: the folder, starting where asked.
  std::optional<std::optional<std::filesystem::path>> folder;
  dialogs.pick_folder([&](auto r) { folder = std::move(r); });
  d = open_chooser();
  ASSERT_NE(d, nullptr);
  gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(spin_until([&] { return folder.has_value(); }, kWait));
  EXPECT_FALSE(folder->has_value());

  folder.reset();
  dialogs.pick_folder_in(tmp / "dest", [&](auto r) { folder = std::move(r); });
  d = open_chooser();
  ASSERT_NE(d, nullptr);
  spin_until([] { return false; }, 300ms);
  char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(std::filesystem::path(current), tmp / "dest");
  g_free(current);
  gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return folder.has_value(); }, kWait));
  ASSERT_TRUE(folder->has_value());
  EXPECT_EQ(**folder, tmp / "dest");
  gtk_widget_destroy(GTK_WIDGET(win));
}

TEST_F(GtkShell, ExitEndsTheLoopWithTheCode) {
  GtkAppControl control;
  std::thread([&] { control.exit(0); }).join();
  on_gtk([] {});
  // gtk_main returns once the queued quit runs.
  gtk_main();
  EXPECT_EQ(control.exit_code(), 0);
  control.exit(3);
  gtk_main();
  EXPECT_EQ(control.exit_code(), 3);
}

}  // namespace
}  // namespace quil::desktop::shell
