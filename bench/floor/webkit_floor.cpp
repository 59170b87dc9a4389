// The floor under the desktop program's start-up: a bare WebKitGTK program
// that does the least the program must do before it is ready (GTK, a web
// context, three windows with a web view each sharing one web process,
// each loading a one-line page) and exits the moment the third page has
// loaded. bench_startup runs it as the baseline of its start-up figures.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

namespace {

int loaded = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Exit at once: the figure is the time to ready, not the teardown.
  if (++loaded == 3) _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  WebKitWebView* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                                      settings, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                                      settings, nullptr));
    g_object_unref(settings);
    if (!first) first = view;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // The first window is shown, the others only realised, as the program's.
    if (i == 0) {
      gtk_widget_show(window);
    } else {
      gtk_widget_realize(window);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    webkit_web_view_load_html(view, "<!doctype html><title>floor</title><p>ready</p>", "about:blank");
  }
  gtk_main();
  return 0;
}
