// clipboard_owner TEXT: puts TEXT on the X clipboard and keeps it there, as another program
// the user copied from would, until it is ended or another program takes the clipboard.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 1;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  int count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  bool ok = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer text) {
        gtk_selection_data_set_text(selection, static_cast<const char*>(text), -1);
      },
      [](GtkClipboard*, gpointer) { gtk_main_quit(); }, argv[1]);
  gtk_target_table_free(targets, count);
  if (!ok) return 1;
  gtk_main();
  return 0;
}
