// The reference of scripts/bench startup: a bare WebKitGTK window of the program's size that
// loads an empty page from the same kind of custom scheme ("quil", registered secure, an
// ephemeral context), and prints "loaded <unix microseconds>" when the page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

const char kPage[] = "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Quillbarrow</title></head><body></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, sizeof kPage - 1);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::printf("loaded %lld\n", static_cast<long long>(us));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "quil", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "quil");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillbarrow");
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 640);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quil://localhost/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
