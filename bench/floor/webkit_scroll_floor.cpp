// The floor under the stream-frames benchmark's frames that move the view:
// a bare WebKitGTK program drawing on the CPU as the program does, one
// window of the main window's size holding a scrolled box of the
// conversation list's size full of plain text, no script but the one that
// scrolls it and times its frames the way the benchmark's recorder does
// (from the frame's first callback to the task that runs after its
// rendering). It prints one line, "frames <work ms> ...", and exits.
//
//   webkit_scroll_floor <window width> <window height> <list width> <list height>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("frames %s\n", text);
  std::fflush(stdout);
  g_free(text);
  // Exit at once: the figure is the frames, not the teardown.
  std::_Exit(0);
}

std::string page(int list_width, int list_height) {
  std::string html =
      "<!doctype html><meta charset=utf-8><style>"
      "html,body{margin:0;height:100%;overflow:hidden;background:#fafafc;font:14px/1.45 system-ui,sans-serif}"
      ".list{position:absolute;right:0;top:48px;overflow-y:auto;padding:18px 22px;box-sizing:border-box;"
      "width:" + std::to_string(list_width) + "px;height:" + std::to_string(list_height) + "px}"
      "</style><div class=list>";
  for (int i = 0; i < 400; ++i) {
    html += "<p>A paragraph of plain text for item " + std::to_string(i) +
            ", long enough to wrap onto a second line in a list of this width, as a reply does.</p>";
  }
  // Settle first (the page's first layout and paint), then from the end of
  // the list 20 px up a frame: 20 frames to warm up, 60 timed.
  html += R"(</div><script>
    const list = document.querySelector('.list');
    const work = [];
    const channel = new MessageChannel();
    let started = 0, n = 0;
    channel.port1.onmessage = () => work.push(performance.now() - started);
    const step = () => {
      started = performance.now();
      channel.port2.postMessage(0);
      list.scrollTop -= 20;
      if (++n < 80) requestAnimationFrame(step);
      else setTimeout(() => window.webkit.messageHandlers.result.postMessage(work.slice(20).join(' ')), 100);
    };
    setTimeout(() => { list.scrollTop = list.scrollHeight; setTimeout(() => requestAnimationFrame(step), 300); }, 300);
  </script>)";
  return html;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || !gtk_init_check(&argc, &argv)) return 1;
  const int window_width = std::atoi(argv[1]), window_height = std::atoi(argv[2]);
  const int list_width = std::atoi(argv[3]), list_height = std::atoi(argv[4]);
  if (window_width <= 0 || window_height <= 0 || list_width <= 0 || list_height <= 0) return 1;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "result");
  g_signal_connect(content, "script-message-received::result", G_CALLBACK(on_result), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, page(list_width, list_height).c_str(), "about:blank");
  gtk_main();
  return 0;
}
