// The Linux facilities that live on the GTK thread: the main window's visibility, the
// clipboard, the file and folder choosers, and the end of the run.
//
// Contract
// - Every method may be called from any thread; GTK is touched only on the GTK thread
//   (through on_gtk), and nothing waits for it.
// - GtkMainWindow: show() shows, de-iconifies and presents the window, in that order;
//   is_visible() reads a flag the GTK thread keeps from the window's own show/hide, so it
//   answers without a round trip. The facility may outlive the window: once the window is
//   destroyed (at the end of the run, while tasks of the runtime may still ask to show it),
//   show() does nothing and is_visible() answers false.
// - GtkClipboardText: write_text puts the text on the CLIPBOARD selection and hands it to
//   the clipboard manager (gtk_clipboard_store) so it survives the program; done(true).
// - GtkFileDialogs: GtkFileChooserNative (the desktop portal when there is one), local
//   files only, no title, modal to the main window. pick_files answers the chosen files,
//   empty when cancelled; pick_folder answers the folder or nothing when cancelled;
//   pick_folder_in opens in the given folder. A choice that is not a local path counts as
//   nothing chosen.
// - GtkAppControl: exit(code) records the code and ends the GTK main loop; exit_code()
//   gives the last recorded code (0 when exit was never asked).
#pragma once

#include <gtk/gtk.h>

#include <atomic>

#include "host/app_handle.hpp"

namespace quil::desktop::shell {

class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkWindow* window);  // GTK thread
  void show() override;
  bool is_visible() override { return slot_->visible.load(); }

 private:
  struct Slot {
    GtkWindow* window = nullptr;  // GTK thread only; nullptr once destroyed
    std::atomic<bool> visible{false};
  };
  std::shared_ptr<Slot> slot_;
};

class GtkClipboardText final : public Clipboard {
 public:
  void write_text(std::string text, std::function<void(bool ok)> done) override;
};

class GtkFileDialogs final : public Dialogs {
 public:
  explicit GtkFileDialogs(GtkWindow* parent) : parent_(parent) {}
  void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) override;
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_folder_in(const std::filesystem::path& start,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  GtkWindow* parent_;
};

class GtkAppControl final : public AppControl {
 public:
  void exit(int code) override;
  int exit_code() const { return code_.load(); }

 private:
  std::atomic<int> code_{0};
};

}  // namespace quil::desktop::shell
