// What the WebKitGTK host does natively for the page, in a real view under Xvfb: its message
// boxes, its clipboard reads, file drops whose names are not UTF-8, and the framework's own
// window and webview commands.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "records/json.hpp"
#include "support/temp_dir.hpp"
#include "webkit_fixture.hpp"

namespace quil::desktop::test {
namespace {

using namespace std::chrono_literals;

// The shown message dialog of this process, if any.
GtkWidget* shown_message_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

std::string button_label(GtkWidget* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  const char* label = b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
  return label ? label : "";
}

void collect_entries(GtkWidget* w, std::vector<GtkEntry*>& out) {
  if (GTK_IS_ENTRY(w)) out.push_back(GTK_ENTRY(w));
  if (GTK_IS_CONTAINER(w))
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* c, gpointer d) { collect_entries(c, *static_cast<std::vector<GtkEntry*>*>(d)); },
        &out);
}

std::string primary_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

class WebKitNative : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_gtk()) << "no display (run under xvfb-run)";
    w = std::make_unique<FixtureWindow>();
    ASSERT_TRUE(w->wait_loaded());
    ASSERT_TRUE(run_until([&] { return w->eval("return !!(window.fixture && fixture.ready);").text == "true"; }));
  }
  void TearDown() override { w.reset(); }
  std::string value(const std::string& body) {
    ScriptResult r = w->eval(body);
    EXPECT_TRUE(r.ok) << r.text;
    return r.text;
  }
  std::unique_ptr<FixtureWindow> w;
};

// alert, confirm and prompt open a modal GTK message box on the page's window, in French, and
// the page gets the answer of the button that was used.
TEST_F(WebKitNative, ScriptDialogsAreNativeFrenchMessageBoxes) {
  struct Case {
    std::string call;  // the page's call
    bool cancel_button;
    bool entry;
    std::string shown_text, shown_value;
    std::string typed;  // put in the entry before answering (prompt)
    int response;
    std::string answer;  // what the call returned in the page, as JSON
  };
  const Case cases[] = {
      {"alert('Le fichier est parti.')", false, false, "Le fichier est parti.", "", "", GTK_RESPONSE_OK, "null"},
      {"confirm('Supprimer « Bob » ?')", true, false, "Supprimer « Bob » ?", "", "", GTK_RESPONSE_OK, "true"},
      {"confirm('Supprimer ?')", true, false, "Supprimer ?", "", "", GTK_RESPONSE_CANCEL, "false"},
      {"confirm('Supprimer ?')", true, false, "Supprimer ?", "", "", GTK_RESPONSE_DELETE_EVENT, "false"},
      {"prompt('Nom de l\\'appareil', 'Portable')", true, true, "Nom de l'appareil", "Portable", "Portable de Bob",
       GTK_RESPONSE_OK, "\"Portable de Bob\""},
      {"prompt('Nom ?', 'x')", true, true, "Nom ?", "x", "y", GTK_RESPONSE_CANCEL, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The call blocks the page's script until answered: start it from a timer.
    value("window.answer = undefined; setTimeout(() => { window.answer = { v: " + c.call +
          " }; }, 50); return true;");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(run_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, 5s))
        << "no native message box: " << value("return JSON.stringify(window.answer);");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Quillbarrow");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(w->window));
    EXPECT_EQ(primary_text(dialog), c.shown_text);
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "OK");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), c.cancel_button ? "Annuler" : "");
    std::vector<GtkEntry*> entries;
    collect_entries(dialog, entries);
    ASSERT_EQ(entries.size(), c.entry ? 1u : 0u);
    if (c.entry) {
      EXPECT_EQ(std::string(gtk_entry_get_text(entries[0])), c.shown_value);
      gtk_entry_set_text(entries[0], c.typed.c_str());
    }
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(run_until([&] { return value("return window.answer !== undefined;") == "true"; }, 5s));
    EXPECT_EQ(value("return window.answer.v === undefined ? null : window.answer.v;"), c.answer);
    EXPECT_EQ(shown_message_dialog(), nullptr);
  }
}

// Enter in the prompt's entry answers OK with what was typed.
TEST_F(WebKitNative, EnterInThePromptAnswersOk) {
  value("window.answer = undefined; setTimeout(() => { window.answer = prompt('Code', ''); }, 50); return true;");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(run_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, 5s));
  std::vector<GtkEntry*> entries;
  collect_entries(dialog, entries);
  ASSERT_EQ(entries.size(), 1u);
  gtk_entry_set_text(entries[0], "ab12");
  g_signal_emit_by_name(entries[0], "activate");
  ASSERT_TRUE(run_until([&] { return value("return window.answer !== undefined;") == "true"; }, 5s));
  EXPECT_EQ(value("return window.answer;"), "\"ab12\"");
}

// The framework's granted window, webview, app and resources commands run against the real
// window; the ones that only phones have are not found.
TEST_F(WebKitNative, GrantedCoreCommandsRunInTheRealWindow) {
  gtk_window_set_title(GTK_WINDOW(w->window), "Fenêtre d'essai");
  run_until([&] { return gtk_widget_get_allocated_width(w->window) == 640; }, 2s);
  const int scale = gtk_widget_get_scale_factor(w->window);
  const std::string size = "{\"width\":" + std::to_string(640 * scale) + ",\"height\":" +
                           std::to_string(480 * scale) + "}";
  struct Case {
    std::string call, answer;
  };
  const Case cases[] = {
      {"fixture.call('plugin:window|is_maximized')", R"({"ok":true,"value":false})"},
      {"fixture.call('plugin:window|is_visible')", R"({"ok":true,"value":true})"},
      {"fixture.call('plugin:window|is_resizable')", R"({"ok":true,"value":true})"},
      {"fixture.call('plugin:window|title')", R"({"ok":true,"value":"Fenêtre d'essai"})"},
      {"fixture.call('plugin:window|inner_size')", R"({"ok":true,"value":)" + size + "}"},
      {"fixture.call('plugin:webview|webview_size')", R"({"ok":true,"value":)" + size + "}"},
      {"fixture.call('plugin:window|get_all_windows')", R"({"ok":true,"value":["main"]})"},
      {"fixture.call('plugin:app|framework_version')", R"({"ok":true,"value":"0.3.0"})"},
      {"fixture.call('plugin:resources|close', {rid: 1})", R"({"ok":false,"error":"resource id 1 is invalid"})"},
      {"fixture.call('plugin:window|activity_name')",
       R"({"ok":false,"error":"Command plugin:window|activity_name not found"})"},
      {"fixture.call('plugin:window|close')", R"({"ok":false,"error":"Command plugin:window|close not allowed by ACL"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value("return await " + c.call + ";"), c.answer) << c.call;
  // The display's one screen is the window's monitor.
  EXPECT_EQ(value("const m = (await fixture.call('plugin:window|current_monitor')).value;"
                  "return [m.size.width, m.size.height, m.scaleFactor];"),
            "[1280,1024," + std::to_string(scale) + "]");
  // Making it not resizable shows at once.
  gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
  EXPECT_EQ(value("return await fixture.call('plugin:window|is_resizable');"), R"({"ok":true,"value":false})");
  EXPECT_TRUE(w->router->names().empty());
}

// A program of its own that owns the X clipboard with a text, as another application would.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const std::string& text) {
    const gchar* argv[] = {QUIL_CLIPBOARD_OWNER, text.c_str(), nullptr};
    // No accessibility bus: looking for one can hold its start for many seconds.
    gchar** env = g_environ_setenv(g_get_environ(), "NO_AT_BRIDGE", "1", TRUE);
    GError* error = nullptr;
    started_ = g_spawn_async(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                             &pid_, &error);
    g_strfreev(env);
    if (error) g_error_free(error);
  }
  ~ClipboardOwner() {
    if (started_) {
      kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
  }
  bool started() const { return started_; }

 private:
  bool started_ = false;
  GPid pid_ = 0;
};

std::string clipboard_text() {
  gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

constexpr const char* kReadClipboard =
    "return await navigator.clipboard.readText().then((t) => ({ ok: true, text: t }),"
    " (e) => ({ ok: false, error: e.name }));";

TEST_F(WebKitNative, PageReadsTheClipboard) {
  const std::string text = "https://exemple.fr/a?b=1 — « copié » ailleurs";
  ClipboardOwner owner(text);
  ASSERT_TRUE(owner.started());
  ASSERT_TRUE(run_until([&] { return clipboard_text() == text; }, 10s)) << clipboard_text();
  json::Writer expected;
  expected.begin_object();
  expected.key("ok");
  expected.boolean(true);
  expected.key("text");
  expected.string(text);
  expected.end_object();
  EXPECT_EQ(value(kReadClipboard), *std::move(expected).finish());
}

// A document of another origin (were one let through) reads nothing.
TEST(WebKitNativeForeign, OtherOriginsCannotReadTheClipboard) {
  ASSERT_TRUE(init_gtk());
  const std::string base = "http://127.0.0.1:9/";
  FixtureWindow w({base});
  ASSERT_TRUE(w.wait_loaded());
  ClipboardOwner owner("secret du presse-papiers");
  ASSERT_TRUE(owner.started());
  ASSERT_TRUE(run_until([&] { return clipboard_text() == "secret du presse-papiers"; }, 10s));
  // The own page reads it, so the refusal below is the origin's.
  EXPECT_EQ(w.eval(kReadClipboard).text, R"({"ok":true,"text":"secret du presse-papiers"})");
  int loads = 0;
  w.view->on_loaded([&loads] { ++loads; });
  webkit_web_view_load_html(w.view->view(), "<!doctype html><p>foreign</p>", base.c_str());
  ASSERT_TRUE(run_until([&] { return loads > 0; }));
  ASSERT_TRUE(run_until([&] { return w.eval("return location.href;").text == "\"" + base + "\""; }, 5s));
  EXPECT_EQ(w.eval(kReadClipboard).text, R"({"ok":false,"error":"NotAllowedError"})");
  EXPECT_EQ(w.eval("try { return document.execCommand('paste'); } catch (e) { return e.name; }").text, "false");
}

// Files whose names are not UTF-8 cannot reach the page: the drop goes on without them, and
// the user is told, as for such a path handed over by a second start.
TEST(WebKitNativeDrag, NamesThatAreNotUtf8AreLeftOutAndTold) {
  ASSERT_TRUE(init_gtk());
  quil::test::TempDir dir;
  const std::string good = dir.write("bon fichier.txt", "a").string();
  const std::string bad = (dir / "mauvais-\xE9t\xE9.txt").string();  // Latin-1 bytes
  { std::ofstream(bad) << "b"; }
  struct Case {
    std::vector<std::string> files;
    std::string paths;  // the drop's payload
  };
  json::Writer one;
  one.begin_object();
  one.key("paths");
  one.begin_array();
  one.string(good);
  one.end_array();
  one.end_object();
  const Case cases[] = {
      {{bad, good}, *std::move(one).finish()},
      {{bad}, R"({"paths":[]})"},
  };
  for (const auto& c : cases) {
    FixtureWindow w;
    ASSERT_TRUE(w.wait_loaded());
    ASSERT_TRUE(run_until([&] { return w.eval("return !!(window.fixture && fixture.ready);").text == "true"; }));
    ASSERT_EQ(w.eval("return await fixture.collect('quil://drag-drop');").text, "true");
    std::vector<std::string> uris;
    for (const auto& f : c.files) {
      gchar* u = g_filename_to_uri(f.c_str(), nullptr, nullptr);
      uris.emplace_back(u);
      g_free(u);
    }
    GtkWidget* source = nullptr;
    if (!drag_uris_onto(w, uris, &source)) GTEST_SKIP() << "xdotool is missing (scripts/install-deps.sh)";
    ASSERT_TRUE(run_until([&] { return w.eval("return fixture.received('quil://drag-drop').length;").text == "1"; },
                          15s));
    EXPECT_EQ(w.eval("return fixture.received('quil://drag-drop')[0];").text, c.paths);
    ASSERT_TRUE(run_until([&] { return !w.notices->all().empty(); }, 2s));
    auto notes = w.notices->all();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, "Quillbarrow");
    EXPECT_EQ(notes[0].second, "Envoi impossible : un chemin reçu n'est pas un texte UTF-8 valide.");
    gtk_widget_destroy(source);
    run_for(300ms);
  }
}

}  // namespace
}  // namespace quil::desktop::test
