// A GTK window for the text backend's tests on a private X server: an empty
// entry, an entry holding text, a password entry and a label with known
// words. Commands on standard input, one a line: "focus NAME" (answered
// "focused NAME" once the entry has the keyboard focus), "texts" (answered
// with the entries' texts as JSON), "quit". Every change of an entry is
// reported as a JSON line {"changed": NAME, "text": …}. "ready XID" first.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::map<std::string, GtkWidget*> entries;
GtkWidget* window = nullptr;
std::string pending_focus;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_changed(GtkEditable* editable, gpointer name) {
  say(nlohmann::json{{"changed", static_cast<const char*>(name)}, {"text", gtk_entry_get_text(GTK_ENTRY(editable))}}
          .dump());
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer name) {
  if (pending_focus == static_cast<const char*>(name)) {
    say("focused " + pending_focus);
    pending_focus.clear();
  }
  return FALSE;
}

gboolean on_window_focus(GtkWidget*, GdkEvent*, gpointer) {
  static bool announced = false;
  if (!announced) {
    announced = true;
    say("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  }
  return FALSE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  if (command == "quit") {
    gtk_main_quit();
  } else if (command.starts_with("focus ")) {
    const std::string name = command.substr(6);
    auto it = entries.find(name);
    if (it == entries.end()) return TRUE;
    if (gtk_widget_has_focus(it->second)) {
      say("focused " + name);
    } else {
      pending_focus = name;
      gtk_widget_grab_focus(it->second);
    }
    // Focusing an entry selects its text; the caret goes to its end
    // instead, as after a click at the end of the text.
    gtk_editable_set_position(GTK_EDITABLE(it->second), -1);
  } else if (command == "texts") {
    nlohmann::json texts = nlohmann::json::object();
    for (const auto& [name, entry] : entries) texts[name] = gtk_entry_get_text(GTK_ENTRY(entry));
    say(texts.dump());
  }
  return TRUE;
}

GtkWidget* add_entry(GtkWidget* box, const char* name, const char* text, bool password) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  if (password) gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 4);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), const_cast<char*>(name));
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_focus_in), const_cast<char*>(name));
  entries[name] = entry;
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Text test window");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 400);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);
  add_entry(box, "plain", "", false);
  add_entry(box, "filled", "Dear Ann, ", false);
  add_entry(box, "password", "", true);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), "<span font='32'>Quarterly budget review</span>");
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 4);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_window_focus), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
