/*
 * Carries requests from other threads to GTK by queuing closures with on_gtk, so a method returns
 * before its work has run and answers come back through callbacks on the GTK thread. The window's
 * state sits in a shared slot that its signal handlers update and that queued work holds on to.
 * Both kinds of file dialog go through run_chooser, which keeps the dialog and its callback alive
 * on the heap until the user answers.
 */
#include "shell/gtk_facilities.hpp"

#include "shell/gtk_thread.hpp"

namespace quil::desktop::shell {

namespace {

// Owns the one reference to the chooser and the callback while the dialog is open; the response
// handler frees both.
struct ChooserRun {
  GtkFileChooserNative* chooser;
  std::function<void(GtkFileChooser*, bool accepted)> finish;
};

// Runs a native chooser without blocking the GTK loop: the answer arrives in "response".
void run_chooser(GtkWindow* parent, GtkFileChooserAction action, bool multiple, const std::filesystem::path* start,
                 std::function<void(GtkFileChooser*, bool accepted)> finish) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
  auto* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, multiple ? TRUE : FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (start != nullptr && !start->empty()) gtk_file_chooser_set_current_folder(fc, start->c_str());
  // Nothing else keeps the chooser once this function returns, so the record must outlive the
  // call.
  auto* run = new ChooserRun{chooser, std::move(finish)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* r = static_cast<ChooserRun*>(data);
                     // The callback reads the selection from the chooser, so it has to run before
                     // the reference is dropped.
                     r->finish(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
                     g_object_unref(r->chooser);
                     delete r;
                   }),
                   run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Answers nothing for a null file or one without a local path. The GFile stays the caller's to
// release; only the path string GLib allocated is freed here.
std::optional<std::filesystem::path> local_path(GFile* file) {
  if (file == nullptr) return std::nullopt;
  char* p = g_file_get_path(file);
  if (p == nullptr) return std::nullopt;
  std::filesystem::path out(p);
  g_free(p);
  return out;
}

}  // namespace

GtkMainWindow::GtkMainWindow(GtkWindow* window) : slot_(std::make_shared<Slot>()) {
  slot_->window = window;
  // The show and hide signals report later changes only, so the flag starts from the window's
  // present state.
  slot_->visible.store(gtk_widget_get_visible(GTK_WIDGET(window)));
  // The slot is owned jointly with the signal handlers, so it outlives whichever goes first.
  auto* held = new std::shared_ptr<Slot>(slot_);
  auto track = +[](GtkWidget* w, gpointer data) {
    (*static_cast<std::shared_ptr<Slot>*>(data))->visible.store(gtk_widget_get_visible(w));
  };
  // These two handlers borrow the boxed pointer; the destroy connection below is the one that
  // frees it.
  g_signal_connect(window, "show", G_CALLBACK(track), held);
  g_signal_connect(window, "hide", G_CALLBACK(track), held);
  // Once the window is destroyed (at the end of the run, while tasks may still ask for it),
  // the slot forgets it, so a late show() has nothing left to touch.
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto& slot = *static_cast<std::shared_ptr<Slot>*>(data);
                          slot->window = nullptr;
                          slot->visible.store(false);
                        }),
                        held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Slot>*>(data); },
                        GConnectFlags(0));
}

void GtkMainWindow::show() {
  // Nothing of the window is touched here: the caller may be any thread, and the window may
  // be gone by the time the GTK thread runs this.
  on_gtk([slot = slot_] {
    GtkWindow* w = slot->window;
    if (w == nullptr) return;
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    gtk_window_present(w);
  });
}

void GtkClipboardText::write_text(std::string text, std::function<void(bool ok)> done) {
  // The text and callback move into the closure because the caller has returned by the time it
  // runs; done is therefore called on the GTK thread, and may be empty.
  on_gtk([text = std::move(text), done = std::move(done)] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);
    if (done) done(true);
  });
}

void GtkFileDialogs::pick_files(std::function<void(std::vector<std::filesystem::path>)> done) {
  GtkWindow* parent = parent_;
  on_gtk([parent, done = std::move(done)]() mutable {
    run_chooser(parent, GTK_FILE_CHOOSER_ACTION_OPEN, true, nullptr,
                [done = std::move(done)](GtkFileChooser* fc, bool accepted) {
                  std::vector<std::filesystem::path> paths;
                  if (accepted) {
                    GSList* files = gtk_file_chooser_get_files(fc);
                    // Files are judged one by one: a choice without a local path is left out and
                    // the others are kept. The list and its references belong to this code, so
                    // both are released afterwards.
                    for (GSList* f = files; f != nullptr; f = f->next)
                      if (auto p = local_path(G_FILE(f->data))) paths.push_back(std::move(*p));
                    g_slist_free_full(files, g_object_unref);
                  }
                  done(std::move(paths));
                });
  });
}

void GtkFileDialogs::pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) {
  // An empty start makes run_chooser set no folder, which leaves the choice to GTK.
  pick_folder_in({}, std::move(done));
}

void GtkFileDialogs::pick_folder_in(const std::filesystem::path& start,
                                      std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkWindow* parent = parent_;
  // The start path is copied since the caller's may be gone when this runs. Passing its address on
  // is fine, as run_chooser reads it before returning.
  on_gtk([parent, start, done = std::move(done)]() mutable {
    run_chooser(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, &start,
                [done = std::move(done)](GtkFileChooser* fc, bool accepted) {
                  std::optional<std::filesystem::path> folder;
                  if (accepted) {
                    GFile* f = gtk_file_chooser_get_file(fc);
                    folder = local_path(f);
                    if (f != nullptr) g_object_unref(f);
                  }
                  done(std::move(folder));
                });
  });
}

void GtkAppControl::exit(int code) {
  // Stored before the quit is queued, so code that runs after the main loop ends finds it.
  code_.store(code);
  on_gtk([] { gtk_main_quit(); });
}

}  // namespace quil::desktop::shell
