/*
 * Runs the program's WebKitGTK windows on one GTK main thread and connects their pages to the
 * native side. Messages from a page are sorted by kind in handle_message and answered through
 * WebKit's reply object; events go the other way through broadcast and deliver, which hold them
 * until the page says it is ready and then send them in bursts. Calls from other threads are
 * carried over as posted tasks: on_main waits for the result without limit, the HUD object for a
 * limited time. The window map and the state in it have no lock and belong to the main thread,
 * while the listeners have a mutex. The order of use is create, then run, with create_windows
 * called once the loop is ready.
 */
#include "shell/gtk/gtk_shell.h"

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "ipc/dispatcher.h"
#include "platform/overlay.h"
#include "ipc/events.h"
#include "lib/assets.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/status_notifier.h"
#include "util/json.h"
#include "util/log.h"
#include "util/notices.h"

// Last: Xlib defines macros (Bool, Status, None) that clash with our names.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace tallowmere::shell::gtk {

namespace {

constexpr std::string_view k_target = "tallowmere_lib::shell";
// Events a page that never becomes ready can hold; older ones are dropped.
constexpr std::size_t k_max_queued_events = 1024;

std::string not_found(std::string_view label) { return fmt::format("window `{}` not found", label); }

// The slash is part of the prefix, so a host whose name merely begins like ours does not match.
// The bare origin without a slash does not match either; on_app_request accepts that form
// separately. A null URI, as from a view that has loaded nothing, counts as not ours.
bool is_our_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string prefix = std::string(config::k_app_origin) + "/";
  return u.starts_with(prefix);
}

// Gives the text quoted and escaped, so that it can be pasted into script source or a reply
// envelope as a complete literal. A quote inside a label or an error message would otherwise end
// the literal early.
std::string json_string(std::string_view s) { return json::dump(json::Json(std::string(s))); }

}  // namespace

// The signal handlers receive a raw pointer to this object, so it must stay at one address for as
// long as its widgets live. That is why the map holds it through a unique_ptr, and why the
// destructor takes the widgets down before it clears the map.
struct ShellWindow {
  GtkShell::Impl* impl = nullptr;
  config::WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // This is the reference returned by webkit_user_content_manager_new, kept beside the one the
  // view takes, and given back in the shell's destructor.
  WebKitUserContentManager* content = nullptr;
  // Set by the page's own "ready" message and cleared when a new load starts. While it is false,
  // deliver puts scripts in `queued` instead of the batch.
  bool page_ready = false;
  // The wanted state, kept so that show_window can apply the input shape again.
  bool click_through = false;
  // Set as the focus arrives, before the window-event handler runs (GTK's
  // own "active" flag follows only after it).
  bool has_focus = false;
  // Drawn with an alpha channel: a compositor was running when the window
  // was made. Otherwise the page sits on an opaque background, because
  // without a compositor transparent pixels keep whatever was drawn there
  // before (text of the previous view shows through).
  bool composited = false;
  // A position set while the window was hidden, sent again once it shows.
  std::optional<Position> position_to_confirm;
  // Oldest first, and never longer than k_max_queued_events.
  std::deque<std::string> queued;  // scripts that deliver events
  // Events of one burst, sent to the page as one evaluation when the loop
  // has nothing more urgent to do.
  std::string batch;
  // True from the moment a timer is started until the next send_batch, which may come before that
  // timer fires. It keeps a burst from starting one timer per event.
  bool batch_scheduled = false;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  Options options;
  // The thread that constructed the shell. on_main compares against it to decide between a direct
  // call and a posted one.
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  // Keyed by the window's label. The transparent comparator lets find look up a string_view
  // without building a string.
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  WindowEventHandler window_event_handler;
  std::unique_ptr<StatusNotifierItem> tray;
  GMainLoop* loop = nullptr;
  // Both exit fields are atomic because request_exit stores them on whichever thread calls it,
  // while run reads them on the main thread.
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};

  // Guards `listeners` only, since listen may add to it while the main thread is broadcasting. It
  // is not held while a listener runs.
  std::mutex listeners_mutex;
  std::multimap<std::string, Listener, std::less<>> listeners;

  // Returns a borrowed pointer, or null for an unknown label. Callers that answer later keep the
  // label and look it up again rather than keep the pointer.
  ShellWindow* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Runs fn on the main thread and waits for its result.
  template <class F>
  auto on_main(F&& fn) const -> decltype(fn()) {
    // On the main thread the call must be direct: posting and then waiting would block the very
    // loop that has to run the task.
    if (std::this_thread::get_id() == main_thread) return fn();
    // A packaged_task can only be moved, so the shared pointer gives the posted closure something
    // it can copy. It also keeps the task alive until it has run.
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::forward<F>(fn));
    auto future = task->get_future();
    self->post([task] { (*task)(); });
    // Waits without a limit and throws again whatever fn threw. A caller on another thread must
    // therefore hold no lock that the main thread may want, and lambdas may capture the caller's
    // locals by reference because this does not return before they have run.
    return future.get();
  }

  // A script takes one of three ways: into the queue while the page is not ready, out at once when
  // the batch has grown large, or into a batch that a timer sends. It must run on the main thread,
  // as it changes the window's state without a lock.
  void deliver(ShellWindow& w, std::string script) {
    if (!w.page_ready) {
      // With 1024 scripts waiting, the oldest goes before the new one is added, so the length
      // stays at 1024 and the page later sees the most recent events.
      if (w.queued.size() >= k_max_queued_events) {
        w.queued.pop_front();
        log::warn(k_target, "event queue full; dropped the oldest event", {{"window", w.config.label}});
      }
      w.queued.push_back(std::move(script));
      return;
    }
    // Events emitted together (a streamed reply's chunks come by the
    // hundred) reach the page as one evaluation, at most one per half frame:
    // each evaluation is a round trip to the web process and a script
    // compiled anew, and a run of them keeps the page from drawing a frame.
    // The order is kept; the delay (8 ms) is below what anyone can see.
    w.batch += script;
    // The test follows the append, so a batch may pass the limit but no script is ever split. With
    // 1,000,000 bytes waiting and 100,000 added, the 1,100,000 bytes go out as one evaluation,
    // without waiting for the timer.
    if (w.batch.size() >= k_max_batch_bytes) {
      send_batch(w);
      return;
    }
    // A timer is already on its way and will take this script along with the others.
    if (w.batch_scheduled) return;
    w.batch_scheduled = true;
    // Carries the label, not the window's address, so the timer looks the window up when it fires
    // and does nothing if it is no longer in the map.
    struct Pending {
      Impl* impl;
      std::string label;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, k_batch_delay_ms,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          if (ShellWindow* target = p->impl->find(p->label)) p->impl->send_batch(*target);
          // The timer runs once. Removing the source also calls the destroy function given below,
          // which frees the Pending.
          return G_SOURCE_REMOVE;
        },
        new Pending{this, w.config.label}, [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  // 1 << 20 is 1,048,576 bytes, or 1 MiB. It bounds how much text can gather during a burst before
  // it is sent.
  static constexpr std::size_t k_max_batch_bytes = 1 << 20;
  // A frame at 60 Hz lasts about 16.7 ms, so 8 ms is a little under half of one.
  static constexpr guint k_batch_delay_ms = 8;

  // Called by the timer, by deliver when a batch is large, and before a command's answer. A timer
  // left over from an early send finds either an empty batch or newer scripts, which it then sends
  // sooner than their own timer would.
  void send_batch(ShellWindow& w) {
    // Cleared before the empty check, so that a timer which finds nothing to send still allows the
    // next event to start a new one.
    w.batch_scheduled = false;
    if (w.batch.empty()) return;
    std::string script = std::move(w.batch);
    // A string that has been moved from holds an unspecified value; clearing it makes sure the
    // next burst starts empty.
    w.batch.clear();
    // No callback is passed, so neither the script's result nor an error in it comes back here.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Sends the scripts held back before the page was ready, one evaluation each and in their
  // original order. Later events go through the batch and so arrive after these.
  void flush(ShellWindow& w) {
    while (!w.queued.empty() && w.page_ready) {
      auto script = std::move(w.queued.front());
      w.queued.pop_front();
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  // Gives an event first to the pages and then to the native listeners. The payload is pasted into
  // the script as it stands, so it must already be valid JSON: for event "saved" and payload
  // {"n":1} the call ends in ("saved",{"n":1});. The closing semicolon lets deliver join several
  // such scripts, and the && test skips a page where the dispatch function is not defined.
  void broadcast(const std::string& event, const std::string& payload_json) {
    std::string script = "window.__TALLOWMERE_DISPATCH__&&window.__TALLOWMERE_DISPATCH__(" + json_string(event) +
                         "," + payload_json + ");";
    for (auto& [label, w] : windows) deliver(*w, script);
    // The matching listeners are copied under the lock and called after it is released. A listener
    // that calls listen would otherwise block on the mutex its own thread holds.
    std::vector<Listener> matching;
    {
      std::lock_guard lock(listeners_mutex);
      // Listeners registered under the same event name keep the order in which they were added.
      auto [begin, end] = listeners.equal_range(event);
      for (auto it = begin; it != end; ++it) matching.push_back(it->second);
    }
    for (auto& l : matching) l(payload_json);
  }

  Result create_window(const config::WindowConfig& cfg);
  void handle_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  std::expected<json::Json, std::string> window_op(ShellWindow& w, std::string_view op);

  // A DOM event for the page of `w` (through its queue, like events).
  void dispatch_dom_event(ShellWindow& w, std::string_view name, const json::Json& detail) {
    deliver(w, "window.dispatchEvent(new CustomEvent(" + json_string(name) + ",{detail:" + json::dump(detail) + "}));");
  }
};

namespace {

json::Json window_state_json(const ShellWindow& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  // A window that has no GdkWindow yet is reported as neither maximized nor minimized.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  return json::Json{{"maximized", (state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
                    {"minimized", (state & GDK_WINDOW_STATE_ICONIFIED) != 0},
                    {"composited", w.composited}};
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  constexpr auto k_watched = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED;
  // GTK raises this signal for other changes too, such as gaining focus. The mask lets through
  // those that touch the two flags the page is told about.
  if ((event->changed_mask & k_watched) != 0) w->impl->dispatch_dom_event(*w, "tallowmere:window-state", window_state_json(*w));
  return FALSE;
}

}  // namespace

// Carries out one request from a page's own title bar and answers with the window's state. The
// window manager acts on most of these requests later, so the answer to "maximize" may still say
// false; the state event from on_window_state then brings the new value.
std::expected<json::Json, std::string> GtkShell::Impl::window_op(ShellWindow& w, std::string_view op) {
  GtkWindow* win = GTK_WINDOW(w.window);
  if (op == "startMove") {
    // The press that started the move is the page's; the window manager
    // takes over from where the pointer is now, with the button still down.
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    // Each step passes null on when the one before it gave null, so the single pointer check below
    // covers a missing window, seat or device.
    GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected("no pointer to move the window with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // On X11 the window manager compares request times, so the server's current time is fetched.
    // Other display systems have no such call, and GDK_CURRENT_TIME takes its place.
    const guint32 time = GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_begin_move_drag(win, GDK_BUTTON_PRIMARY, x, y, time);
  } else if (op == "minimize") {
    gtk_window_iconify(win);
  } else if (op == "maximize") {
    gtk_window_maximize(win);
  } else if (op == "unmaximize") {
    gtk_window_unmaximize(win);
  } else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
  } else if (op == "close") {
    // As from a title bar: the window-event handler decides (the main
    // window hides to the tray).
    gtk_window_close(win);
  } else if (op != "state") {
    // The "state" operation changes nothing and passes straight to the return below. Any name not
    // matched above is an error sent back to the page.
    return std::unexpected(fmt::format("unknown window operation `{}`", op));
  }
  // Read after the operation, so "state" and the changing operations share one form of answer.
  return window_state_json(w);
}

namespace {

// ---------------------------------------------------------------------------
// app:// requests: the embedded assets, with the content-security policy.

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  // Serves one request for a page or one of its resources out of the embedded assets. Each way out
  // finishes the request exactly once, with an error or with a response, since the page would
  // otherwise keep waiting.
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  // The bare origin is accepted beside the prefix test, because is_our_page needs the slash after
  // it. A null URI becomes an empty string here and is refused.
  if (!is_our_page(uri) && std::string_view(uri ? uri : "") != config::k_app_origin) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The root of the origin stands for the start page, so both an empty path and "/" look up
  // /index.html.
  if (path.empty() || path == "/") path = "/index.html";
  auto asset = assets::find_asset(path);
  if (!asset) {
    log::debug(k_target, "app:// asset not found", {{"path", path}});
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The asset's bytes move into a string on the heap, and the GBytes points into that string
  // instead of copying it. WebKit may read the stream after this function has returned, so the
  // string is freed by the last reference to the GBytes and not by leaving this scope.
  auto* holder = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The C calls below need text that ends in a zero byte, which this copy provides.
  std::string mime(asset->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", impl->options.config.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These give back this function's own references. The request keeps what it needs of the
  // response and stream until the page has read them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------
// Navigation: pages stay on our origin; links elsewhere open outside.

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Decides where a navigation may lead. Our own pages load in place, a link that leads elsewhere
  // is handed to open_external, and the rest is refused and logged.
  auto* w = static_cast<ShellWindow*>(data);
  // This check has to come before the cast below, because a response decision is not a navigation
  // decision. Returning FALSE leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string_view u(uri ? uri : "");
  // Both conditions count: a request for a new window is not granted even when it names one of our
  // pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_our_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // From here on the view itself stays where it is, whatever happens with the address afterwards.
  webkit_policy_decision_ignore(decision);
  // A script that sends the page to another site without a link click or a new window is not
  // counted as a user link, so the desktop is not asked to open it.
  const bool user_link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Only web and mail addresses are passed on. A clicked link with another scheme, such as file:,
  // goes to the refusal below.
  const bool outside = u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:");
  if (user_link && outside && w->impl->options.open_external) {
    w->impl->options.open_external(std::string(u));
  } else if (!is_our_page(uri)) {
    // The query is cut off, so values carried in it stay out of the log. When there is no question
    // mark, find returns npos and the whole address is kept.
    log::debug(k_target, "navigation refused", {{"window", w->config.label}, {"url", u.substr(0, u.find('?'))}});
  }
  return TRUE;
}

// Returning null tells WebKit that no view was made, so a page's request for a new window does not
// produce one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // A new document has no listeners until its scripts run again.
  if (event == WEBKIT_LOAD_STARTED) w->page_ready = false;
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->impl->handle_message(*w, value, reply);
  // TRUE tells WebKit that the message is taken and that its reply may follow later, as it does
  // for commands.
  return TRUE;
}

// TRUE keeps the window open and FALSE lets GTK destroy it. The handler's answer decides; with no
// handler set, the window closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->impl->window_event_handler) return FALSE;
  return w->impl->window_event_handler(w->config.label, app::WindowEvent::CloseRequested) ? TRUE : FALSE;
}

// The flag is set before the handler is called, so a handler that asks which window has the focus
// gets the new answer. FALSE lets GTK's own handling run afterwards.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->has_focus = true;
  if (w->impl->window_event_handler) w->impl->window_event_handler(w->config.label, app::WindowEvent::FocusGained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->has_focus = false;
  if (w->impl->window_event_handler) w->impl->window_event_handler(w->config.label, app::WindowEvent::FocusLost);
  return FALSE;
}

// Makes the pointer pass through the window, or stops that again. An empty input region takes no
// clicks at all, while a null region restores the default, where the window takes input over its
// whole area.
void apply_click_through(ShellWindow& w) {
  // The input shape belongs to the GdkWindow, which does not exist before the widget is realized.
  // This allows the call on a window that has never been shown.
  gtk_widget_realize(w.window);
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk) return;
  if (w.click_through) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The bridge: {"kind":"invoke"|"emit"|"ready", ...} from our pages.

void GtkShell::Impl::handle_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Settles the page's promise for messages that have no result to give.
  auto reply_null = [value, reply] {
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
  };
  // The text stays empty when the page sent something other than a string. Parsing then fails, and
  // the message is refused as malformed.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto message = json::parse_strict(text);
  // The order of the tests matters: the key is looked up only once the message is known to be an
  // object.
  if (!message || !message->is_object() || !(*message)["kind"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  const std::string kind = (*message)["kind"].get<std::string>();
  // The address is taken from the view itself and not from the message, so a page cannot claim to
  // be one of ours.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (kind == "ready") {
    if (is_our_page(uri)) {
      log::debug(k_target, "page ready", {{"window", w.config.label}});
      // Must be set before flush, whose loop runs only while the page is ready.
      w.page_ready = true;
      flush(w);
    }
    reply_null();
    return;
  }
  if (kind == "emit") {
    auto& event = (*message)["event"];
    // The type test precedes the read of the name. An event has to come from our own page and
    // carry a valid name before it reaches the windows and listeners.
    if (!is_our_page(uri) || !event.is_string() || !ipc::is_valid_event_name(event.get<std::string>())) {
      webkit_script_message_reply_return_error_message(reply, "event refused");
      return;
    }
    // This already runs on the main thread, so the event goes out directly and not as a posted
    // task. The page that sent it receives it as well.
    broadcast(event.get<std::string>(), json::dump((*message)["payload"]));
    reply_null();
    return;
  }
  // These two kinds are answered on the spot, unlike commands, because what they need is at hand
  // on the main thread.
  if (kind == "window" || kind == "notices") {
    if (!is_our_page(uri)) {
      webkit_script_message_reply_return_error_message(reply, "not allowed");
      return;
    }
    std::expected<json::Json, std::string> answer;
    if (kind == "notices") {
      // The whole list is sent, so a page that loaded after a notice was raised can still find it.
      json::Json list = json::Json::array();
      for (const auto& n : notices::all()) list.push_back({{"id", n.id}, {"text", n.text}});
      answer = std::move(list);
    } else {
      auto& op = (*message)["op"];
      answer = op.is_string() ? window_op(w, op.get<std::string>())
                              : std::expected<json::Json, std::string>(std::unexpected("malformed bridge message"));
    }
    if (!answer) {
      webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
      return;
    }
    // The answer travels as JSON text inside a string value, the same carrier that command replies
    // use.
    const std::string text = json::dump(*answer);
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }
  if (kind != "invoke" || !(*message)["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  std::string name = (*message)["cmd"].get<std::string>();
  // The message's value belongs to the signal and may be gone when the answer comes. The context
  // and the reply are therefore each given a reference of their own, which the posted answer
  // returns.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // The answer may come from any thread; the page is answered on ours. The
  // envelope keeps replies and rejections apart whatever their JSON shape.
  // Events the command emitted before it answered reach the page first,
  // though they wait in a burst: a streamed reply's last chunk must not
  // come after the answer that says the stream is over.
  GtkShell* shell = self;
  // Holds the window's label by value, because the command may finish long after this message was
  // handled. It has to be called once for each message: without it the page waits and both
  // references stay, and a second call would release them twice.
  auto respond = [shell, impl = this, label = w.config.label, context, reply](std::string envelope) {
    shell->post([impl, label, context, reply, envelope = std::move(envelope)] {
      // When the window is missing or its page is loading again, the events are left alone, but
      // the reply is still completed so that its references are released.
      if (ShellWindow* target = impl->find(label); target && target->page_ready) impl->send_batch(*target);
      JSCValue* v = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  // A refusal goes through the same envelope as a command's own error. For a command named x the
  // page gets {"err":"Command x not allowed by ACL"}.
  if (!is_our_page(uri)) {
    respond("{\"err\":" + json_string(fmt::format("Command {} not allowed by ACL", name)) + "}");
    return;
  }
  ipc::Invocation invocation;
  invocation.name = std::move(name);
  invocation.payload = std::move((*message)["args"]);
  invocation.window = w.config.label;
  invocation.shell = self;
  // A successful result is already JSON text and is pasted in unchanged, while an error is a value
  // that still has to be written out. A result of {"n":1} becomes {"ok":{"n":1}}.
  invocation.responder = ipc::Responder([respond](std::expected<std::string, json::OrderedJson> a) {
    if (a) {
      respond("{\"ok\":" + *a + "}");
    } else {
      respond("{\"err\":" + json::dump(a.error()) + "}");
    }
  });
  ipc::bridge_invoke(std::move(invocation));
}

// Builds one window from its configuration: content manager and scripts, then the view and its
// load, then the GTK window around it. The scripts must be added before the load starts, because
// they are injected at the start of the document.
Result GtkShell::Impl::create_window(const config::WindowConfig& cfg) {
  auto w = std::make_unique<ShellWindow>();
  w->impl = this;
  w->config = cfg;

  w->content = webkit_user_content_manager_new();
  if (options.test_mode) {
    WebKitUserScript* flag = webkit_user_script_new("window.__TALLOWMERE_TEST_MODE__ = true;",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, flag);
    webkit_user_script_unref(flag);
  }
  // The bridge script is injected only into pages under our origin. The allow list is an array
  // that ends with a null pointer, and its text must live until the script object is made.
  const std::string allow = std::string(config::k_app_origin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string source(k_bridge_script);
  WebKitUserScript* bridge = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->content, bridge);
  webkit_user_script_unref(bridge);
  // The handler is connected before the name is registered, so that no message can arrive without
  // a receiver. The detail after the colons has to be the same name that is registered.
  g_signal_connect(w->content, "script-message-with-reply-received::tallowmere", G_CALLBACK(on_message_with_reply),
                   w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "tallowmere", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // The web inspector is available in test mode only.
  webkit_settings_set_enable_developer_extras(settings, options.test_mode);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are small panels of text and controls: drawing them on the
  // CPU looks the same, and spares the web process the GPU compositor's
  // start (with a software GL driver about a sixth of the processor time of
  // a start goes to compiling its shaders) and its memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The three pages are one origin and one bundle: they share the first
  // view's web process, which saves a process start and its memory each.
  WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
  // A related view takes the web context of the view it is related to, so the context is named for
  // the first window alone. The content manager is each window's own, which lets
  // on_message_with_reply know the sender.
  w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", w->content, "settings", settings, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", w->content, "settings", settings, nullptr));
  g_object_unref(settings);
  // True only when the window asks for transparency and a compositor is running. The value is
  // fixed at creation and decides the visual chosen further down.
  w->composited = cfg.transparent && gdk_screen_is_composited(gdk_screen_get_default());
  if (cfg.transparent && !w->composited) {
    // Tells the page, before its own scripts run, that it has to paint a solid background.
    WebKitUserScript* opaque = webkit_user_script_new("window.__TALLOWMERE_OPAQUE__ = true;",
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, opaque);
    webkit_user_script_unref(opaque);
  }
  // Connected before the load begins, so that the first navigation already passes through
  // on_decide_policy.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  // The page's load starts before its window is made: the first load is
  // what launches the web process, and its start is the longest step on
  // the way to ready, so it overlaps the window's creation and mapping.
  const std::string url = config::app_url(cfg.url);
  webkit_web_view_load_uri(w->view, url.c_str());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, cfg.size.width, cfg.size.height);
  gtk_window_set_resizable(win, cfg.resizable);
  // GTK sizes a window that cannot be resized from what its content asks for and not from the
  // default size. The size request makes the configured size hold.
  if (!cfg.resizable) gtk_widget_set_size_request(w->window, cfg.size.width, cfg.size.height);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_keep_above(win, cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, cfg.skip_taskbar);
  gtk_window_set_focus_on_map(win, cfg.focus_on_show);
  if (cfg.min_size) {
    GdkGeometry hints{};
    hints.min_width = cfg.min_size->width;
    hints.min_height = cfg.min_size->height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (w->composited) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    // The visual has to be chosen before the window is realized below, since it cannot change
    // afterwards. Being app-paintable keeps GTK from filling the background with the theme's
    // colour behind the transparent page.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());

  gtk_widget_show(GTK_WIDGET(w->view));
  // Gives even a hidden window its GdkWindow, so that its handle, its monitor and its input shape
  // can be used before it is first shown.
  gtk_widget_realize(w->window);
  if (cfg.visible) gtk_widget_show(w->window);
  // Moving the unique_ptr does not move the ShellWindow, so the pointers handed to the signals
  // stay valid. create_windows has already checked that the label is free; emplace would not
  // replace an existing entry.
  windows.emplace(cfg.label, std::move(w));
  return {};
}

// ---------------------------------------------------------------------------

GtkShell::GtkShell(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  // The shell must be constructed on the thread that runs GTK, because this thread is taken as the
  // main one from here on.
  impl_->main_thread = std::this_thread::get_id();
}

GtkShell::~GtkShell() {
  end_lifetime();
  // The listener holds a raw pointer to the shell, so it is removed before anything it uses is
  // taken apart.
  notices::set_listener(nullptr);
  impl_->tray.reset();
  // The widgets go first and their ShellWindow objects after the loop, so a signal raised while a
  // window is being destroyed still finds the data it points to.
  for (auto& [label, w] : impl_->windows) {
    if (w->window) gtk_widget_destroy(w->window);
    if (w->content) g_object_unref(w->content);
  }
  impl_->windows.clear();
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(Options options) {
  if (gdk_display_get_default() == nullptr) return std::unexpected("no display");
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(options)));
  auto& impl = *shell->impl_;
  impl.context = webkit_web_context_new();
  // This model turns WebKit's cache off. The pages come from the program's own memory through
  // on_app_request.
  webkit_web_context_set_cache_model(impl.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Registered before any view exists, so the first load already finds its handler. The handler
  // gets a raw pointer to Impl.
  webkit_web_context_register_uri_scheme(impl.context, "app", on_app_request, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  // WebKit does not know the app scheme by itself. These two calls make it count as a secure
  // origin and allow CORS requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  // The null argument selects the default main context, the same one that post adds its tasks to.
  // With another context the posted tasks would not run in this loop.
  impl.loop = g_main_loop_new(nullptr, FALSE);
  // Told once, in the pages (which may list them at any time) and on the
  // desktop, in case no page is showing.
  GtkShell* self = shell.get();
  // Posted, never waited for: a notice may come from a thread that holds a
  // lock the main thread is waiting on.
  notices::set_listener([self](const notices::Notice& notice) {
    // The notice is copied into the task, since the caller's object may be gone when the main
    // thread gets to it.
    self->post([self, notice] {
      for (auto& [label, w] : self->impl_->windows) {
        self->impl_->dispatch_dom_event(*w, "tallowmere:notice", json::Json{{"id", notice.id}, {"text", notice.text}});
      }
      if (auto shown = self->notify("Kelu", notice.text); !shown) {
        log::warn(k_target, "notice not shown on the desktop", {{"id", notice.id}, {"error", shown.error()}});
      }
    });
  });
  return shell;
}

// Windows not meant for the start are passed over, as are those that already exist, so a second
// call makes no duplicates. The first failure ends the loop and leaves the windows made before it
// in place.
Result GtkShell::create_windows() {
  for (const auto& cfg : impl_->options.config.windows) {
    if (!cfg.create_at_start || impl_->find(cfg.label)) continue;
    if (auto ok = impl_->create_window(cfg); !ok) return ok;
  }
  return {};
}

void GtkShell::set_window_event_handler(WindowEventHandler handler) {
  // Stored without a lock, so it has to be set on the main thread, where the signal handlers read
  // it.
  impl_->window_event_handler = std::move(handler);
}

// Runs the loop until an exit is requested and returns the code given with that request. on_ready
// is posted first, so it normally runs inside the loop, where windows can be made and further
// tasks can be posted.
int GtkShell::run(std::function<void()> on_ready) {
  if (on_ready) post(std::move(on_ready));
  // An exit requested before this point could not have stopped a loop that was not running, so the
  // loop is not entered at all. The on_ready task is still carried out by the drain below.
  if (!impl_->exit_requested.load()) g_main_loop_run(impl_->loop);
  // Work posted before the loop ended still runs, so that no thread stays
  // waiting on a window operation while the process winds down.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return impl_->exit_code.load();
}

bool GtkShell::pages_ready() const {
  return impl_->on_main([this] {
    for (auto& [label, w] : impl_->windows) {
      if (!w->page_ready) return false;
    }
    // With no windows the answer is false, so a caller that polls during start-up does not take an
    // empty shell for a ready one.
    return !impl_->windows.empty();
  });
}

// Zero stands for no handle: the label is unknown, the window is not realized, or the display is
// not X11.
std::uint64_t GtkShell::native_handle(std::string_view label) const {
  return impl_->on_main([this, label]() -> std::uint64_t {
    ShellWindow* w = impl_->find(label);
    if (!w) return 0;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    return gdk && GDK_IS_X11_WINDOW(gdk) ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk)) : 0;
  });
}

namespace {

// Turns a monitor's work area into physical pixels. At scale 2, a logical area at (0, 32) of 1920
// by 1048 becomes (0, 64) and 3840 by 2096.
app::MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK reports logical pixels; the fitting works from physical ones.
  return app::MonitorInfo{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                          static_cast<double>(scale)};
}

GdkMonitor* primary_gdk_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor. The first one then takes its place, and null is left
  // only when there are no monitors.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

// Needs GTK to be initialised but no shell, so the main window's size can be worked out before the
// shell is made. It calls GDK directly and therefore belongs on the main thread.
std::optional<app::MonitorInfo> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? primary_gdk_monitor(display) : nullptr;
  if (!monitor) return std::nullopt;
  return monitor_info(monitor);
}

// An unknown label or a window that is not realized is no error here; the primary monitor is used
// in its place. The result is empty only when there is no display or no monitor.
std::optional<app::MonitorInfo> GtkShell::monitor_of(std::string_view label) const {
  return impl_->on_main([this, label]() -> std::optional<app::MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (ShellWindow* w = impl_->find(label)) {
      if (GdkWindow* gdk = gtk_widget_get_window(w->window)) monitor = gdk_display_get_monitor_at_window(display, gdk);
    }
    if (!monitor) monitor = primary_gdk_monitor(display);
    if (!monitor) return std::nullopt;
    return monitor_info(monitor);
  });
}

// May be called from any thread, as GLib allows sources to be added from outside the loop. Tasks
// share one priority and so run in the order they were posted; that priority is above the one GTK
// redraws at, so drawing does not hold them up.
void GtkShell::post(Task task) {
  auto* heap = new Task(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // Each task runs once. The destroy function below then frees it, and also does so if the
        // source is removed without having run.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Task*>(data); });
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// The name and the payload are checked on the caller's thread, so a mistake is returned at once.
// The payload must be JSON because broadcast pastes it into a script; success means that the event
// was posted, not that a page has received it.
Result GtkShell::emit(std::string_view event, std::string_view payload_json) {
  if (!ipc::is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name `{}`", event));
  if (!json::parse_strict(payload_json)) return std::unexpected("payload is not JSON");
  // Always through the loop, so that events reach every page in the order
  // they were emitted, whichever thread emitted them.
  post([impl = impl_.get(), e = std::string(event), p = std::string(payload_json)] { impl->broadcast(e, p); });
  return {};
}

// May be called from any thread. The listener itself runs on the main thread, after the pages have
// been handed the event.
void GtkShell::listen(std::string_view event, Listener listener) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.emplace(std::string(event), std::move(listener));
}

Result GtkShell::show_window(std::string_view label) {
  return impl_->on_main([this, label]() -> Result {
    ShellWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    // Showing comes before the move below, because the confirming request has to concern a mapped
    // window.
    gtk_widget_show(w->window);
    if (w->position_to_confirm) {
      // A window manager that has not finished with the window's last hide
      // yet puts it back where it was when it lets it go, undoing a move
      // made while it was hidden. A move of the mapped window is a request
      // it handles after that.
      gtk_window_move(GTK_WINDOW(w->window), w->position_to_confirm->x, w->position_to_confirm->y);
      w->position_to_confirm.reset();
    }
    // The input shape is set again on every show, so a window that lets clicks through does not
    // start to catch them after being hidden.
    if (w->click_through) apply_click_through(*w);
    return {};
  });
}

Result GtkShell::hide_window(std::string_view label) {
  return impl_->on_main([this, label]() -> Result {
    ShellWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    gtk_widget_hide(w->window);
    return {};
  });
}

Result GtkShell::unminimise_window(std::string_view label) {
  return impl_->on_main([this, label]() -> Result {
    ShellWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  });
}

Result GtkShell::focus_window(std::string_view label) {
  return impl_->on_main([this, label]() -> Result {
    ShellWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // The server's time marks the request as recent. Window managers that guard against stolen
    // focus may ignore a request that carries no usable time.
    guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(w->window), time);
    return {};
  });
}

Result GtkShell::set_window_position(std::string_view label, Position position) {
  return impl_->on_main([this, label, position]() -> Result {
    ShellWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    gtk_window_move(GTK_WINDOW(w->window), position.x, position.y);
    // A visible window needs no confirmation, and an older remembered position must not return
    // later. A hidden one keeps only its last position: moved to (40, 60) and then to (80, 60), it
    // is sent (80, 60) once more when shown.
    if (gtk_widget_get_visible(w->window)) {
      w->position_to_confirm.reset();
    } else {
      w->position_to_confirm = position;
    }
    return {};
  });
}

Result GtkShell::set_window_size(std::string_view label, Size size) {
  return impl_->on_main([this, label, size]() -> Result {
    ShellWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    // GTK accepts only positive sizes here, so zero and negative values are turned into an error
    // for the caller.
    if (size.width <= 0 || size.height <= 0) return std::unexpected("invalid size");
    gtk_window_resize(GTK_WINDOW(w->window), size.width, size.height);
    return {};
  });
}

Result GtkShell::set_click_through(std::string_view label, bool click_through) {
  return impl_->on_main([this, label, click_through]() -> Result {
    ShellWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    // Saved before it is applied, so show_window can repeat it.
    w->click_through = click_through;
    apply_click_through(*w);
    return {};
  });
}

std::expected<WindowState, std::string> GtkShell::window_state(std::string_view label) const {
  return impl_->on_main([this, label]() -> std::expected<WindowState, std::string> {
    ShellWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    WindowState s;
    GtkWindow* win = GTK_WINDOW(w->window);
    s.visible = gtk_widget_get_visible(w->window);
    // This is GTK's own active flag. While a focus-in signal is being handled it may still hold
    // the old value, which the window's has_focus field does not.
    s.focused = gtk_window_is_active(win);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    s.minimised = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    gint x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    s.position = {x, y};
    s.size = {width, height};
    s.click_through = w->click_through;
    return s;
  });
}

// Finds the monitor that contains a physical point and returns its work area in the same units. A
// point in no monitor gives an empty result and is not moved to the nearest one.
std::optional<Rect> GtkShell::work_area_at(Position point) const {
  return impl_->on_main([point]() -> std::optional<Rect> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    // GDK places monitors in logical pixels; the point is a physical one.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry;
      gdk_monitor_get_geometry(monitor, &geometry);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      // The right and bottom edges are outside. For two monitors 1920 wide at scale 1 standing
      // side by side, x = 1919 belongs to the first and x = 1920 to the second.
      if (point.x < geometry.x * scale || point.x >= (geometry.x + geometry.width) * scale ||
          point.y < geometry.y * scale || point.y >= (geometry.y + geometry.height) * scale) {
        continue;
      }
      // The search uses the monitor's full area and the answer its work area, so a point on top of
      // a panel still finds its monitor.
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    }
    return std::nullopt;
  });
}

Result GtkShell::create_tray(std::string_view id, std::string_view tooltip,
                             std::function<void(Position click)> on_activate) {
  // Capturing by reference works because on_main does not return before the lambda has finished.
  // The tray field is replaced only after the new item was made, so a failure leaves an earlier
  // one in place.
  return impl_->on_main([&]() -> Result {
    auto icon = assets::find_asset("/assets/tray-icon.png");
    if (!icon) return std::unexpected("tray icon image missing");
    auto item = StatusNotifierItem::create(std::string(id), std::string(tooltip), icon->bytes, std::move(on_activate));
    if (!item) return std::unexpected(item.error());
    impl_->tray = std::move(*item);
    return {};
  });
}

Result GtkShell::notify(std::string_view title, std::string_view body) {
  return impl_->on_main([&]() -> Result {
    // The notification library is initialised on first use. If that fails, the next call tries
    // again.
    if (!notify_is_initted() && !notify_init("Kelu")) return std::unexpected("notifications unavailable");
    // The body is notification markup to the server: a reminder's "<" or
    // "&" must show as written, not start a tag.
    std::string t(title);
    // The explicit length matters, since a string_view need not end in a zero byte. The escaped
    // copy is ours to free once the notification has been made.
    gchar* b = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
    NotifyNotification* n = notify_notification_new(t.c_str(), b, nullptr);
    g_free(b);
    GError* error = nullptr;
    bool ok = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!ok) {
      std::string message = error ? error->message : "notification refused";
      if (error) g_error_free(error);
      return std::unexpected(message);
    }
    return {};
  });
}

// May be called from any thread and more than once; the last code stored is the one run returns.
// The code is stored before the flag, so whoever sees the flag also finds a code.
void GtkShell::request_exit(int code) {
  impl_->exit_code.store(code);
  impl_->exit_requested.store(true);
  // The quit is posted so that it is carried out inside the loop. A request made just after run
  // has checked the flag still works, because its task waits in the context until the loop starts.
  post([impl = impl_.get()] {
    if (g_main_loop_is_running(impl->loop)) g_main_loop_quit(impl->loop);
  });
}

// ---------------------------------------------------------------------------
// The `hud` window as the overlay drives it. Every GTK and X call runs on the
// main thread; a caller on another thread (the hotkey dispatch thread, the
// speech engine's threads, commands) hands its work over and waits at most
// k_hud_wait, so that a main thread that is busy, or waiting on that caller,
// costs one failed HUD operation instead of a hang.

namespace {

constexpr auto k_hud_wait = std::chrono::seconds(2);

// Drops the empty value and keeps the error, so that operations without a result can use on_gtk
// like those that have one.
std::expected<void, std::string> as_void(const std::expected<std::monostate, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// The GTK work in each operation is a lambda handed to on_gtk. Methods that return an expected
// pass on its error, a timeout included; those with a plain result turn any failure into 0, false
// or an empty value.
class GtkHudWindow final : public platform::OverlayWindow {
 public:
  GtkHudWindow(GtkShell* shell, GtkShell::Impl* impl) : shell_(shell), impl_(impl), alive_(shell->lifetime()) {}

  // The lambda already runs on the main thread, so the on_main inside show_window calls straight
  // through and no second wait arises.
  std::expected<void, std::string> show() override {
    return as_void(on_gtk<std::monostate>([](GtkShell& shell, ShellWindow&) -> std::expected<std::monostate, std::string> {
             // Mapped without the focus: the window was made not to take it
             // on map, and nothing here asks for it.
             if (auto shown = shell.show_window(k_hud_window); !shown) return std::unexpected(shown.error());
             return std::monostate{};
           }));
  }
  std::expected<void, std::string> hide() override {
    return as_void(on_gtk<std::monostate>([](GtkShell& shell, ShellWindow&) -> std::expected<std::monostate, std::string> {
             if (auto hidden = shell.hide_window(k_hud_window); !hidden) return std::unexpected(hidden.error());
             return std::monostate{};
           }));
  }
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
    return as_void(on_gtk<std::monostate>([ignore](GtkShell& shell, ShellWindow&) -> std::expected<std::monostate, std::string> {
             // An empty input shape: the pointer falls through to the window below.
             if (auto set = shell.set_click_through(k_hud_window, ignore); !set) return std::unexpected(set.error());
             return std::monostate{};
           }));
  }
  std::expected<void, std::string> keep_above() override {
    return as_void(on_gtk<std::monostate>([](GtkShell&, ShellWindow& w) -> std::expected<std::monostate, std::string> {
             // _NET_WM_STATE_ABOVE through GTK, then to the top of the stack.
             gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);
             GdkWindow* gdk = gtk_widget_get_window(w.window);
             // Raising needs the GdkWindow. The keep-above wish set before this check is
             // remembered by GTK even when the check fails.
             if (!gdk) return std::unexpected("the HUD window is not realised");
             gdk_window_raise(gdk);
             return std::monostate{};
           }));
  }
  std::expected<platform::ScreenSize, std::string> size() override {
    return on_gtk<platform::ScreenSize>([](GtkShell&, ShellWindow& w) -> std::expected<platform::ScreenSize, std::string> {
      gint width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      return platform::ScreenSize{width, height};
    });
  }
  std::expected<platform::ScreenRect, std::string> work_area() override {
    return on_gtk<platform::ScreenRect>([](GtkShell&, ShellWindow& w) -> std::expected<platform::ScreenRect, std::string> {
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* monitor = nullptr;
      // The monitor is chosen in three steps: the one the window is on, then the primary one, then
      // the first in the list. Unlike monitor_of, the result is not multiplied by the scale.
      if (GdkWindow* gdk = gtk_widget_get_window(w.window); gdk && display) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
      }
      if (!monitor && display) monitor = gdk_display_get_primary_monitor(display);
      if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      if (!monitor) return std::unexpected("no monitor available");
      // The monitor less the panels, as the window manager publishes it
      // (_NET_WORKAREA); in the units windows are moved in.
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      return platform::ScreenRect{area.x, area.y, area.width, area.height};
    });
  }
  // Goes through set_window_position, so a move made while the HUD is hidden is remembered and
  // sent again when it is shown.
  std::expected<void, std::string> move(platform::ScreenPoint at) override {
    return as_void(on_gtk<std::monostate>([at](GtkShell& shell, ShellWindow&) -> std::expected<std::monostate, std::string> {
             if (auto moved = shell.set_window_position(k_hud_window, {at.x, at.y}); !moved) {
               return std::unexpected(moved.error());
             }
             return std::monostate{};
           }));
  }
  std::uint64_t native_handle() override {
    return on_gtk<std::uint64_t>([](GtkShell&, ShellWindow& w) -> std::expected<std::uint64_t, std::string> {
             return own_xid(w);
           })
        .value_or(0);
  }
  std::expected<void, std::string> exclude_from_capture() override {
    // X11 gives every client the pixels of every window; there is no way to
    // keep one out of a screenshot or a screen share.
    return std::unexpected("X11 cannot keep a window out of screen capture");
  }
  // The position is in GDK's logical root coordinates, the same units that work_area gives and
  // move takes.
  std::optional<platform::ScreenPoint> cursor_position() override {
    auto at = on_gtk<platform::ScreenPoint>([](GtkShell&, ShellWindow&) -> std::expected<platform::ScreenPoint, std::string> {
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return std::unexpected("no pointer");
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      return platform::ScreenPoint{x, y};
    });
    if (!at) return std::nullopt;
    return *at;
  }
  std::uint64_t foreground_window() override {
    return on_gtk<std::uint64_t>([](GtkShell&, ShellWindow& w) -> std::expected<std::uint64_t, std::string> {
             // The flag is tested first because it is set as soon as the focus arrives, while the
             // property on the root window depends on when the window manager updates it.
             if (w.has_focus) return own_xid(w);
             return active_window();
           })
        .value_or(0);
  }
  bool window_exists(std::uint64_t handle) override {
    return on_gtk<bool>([handle](GtkShell&, ShellWindow&) -> std::expected<bool, std::string> {
             GdkDisplay* display = gdk_display_get_default();
             if (!display || !GDK_IS_X11_DISPLAY(display) || handle == 0) return false;
             XWindowAttributes attributes;
             // The handle may name a window that another program has closed meanwhile. X reports
             // that as an error, which would end this process by default; the trap collects it
             // instead.
             gdk_x11_display_error_trap_push(display);
             const int got = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), static_cast<::Window>(handle),
                                                       &attributes);
             const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
             return got != 0 && !failed;
           })
        .value_or(false);
  }
  // True means that the request was sent without an X error, not that the window manager has moved
  // the focus.
  bool activate_window(std::uint64_t handle) override {
    return on_gtk<bool>([handle](GtkShell&, ShellWindow& w) -> std::expected<bool, std::string> {
             GdkWindow* own = gtk_widget_get_window(w.window);
             GdkDisplay* display = gdk_display_get_default();
             if (!own || !display || !GDK_IS_X11_DISPLAY(display)) return false;
             gdk_x11_display_error_trap_push(display);
             // Wraps another program's window, and gives null if it no longer exists. The wrapper
             // is our own reference and is released below.
             GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, static_cast<::Window>(handle));
             if (foreign) {
               // A _NET_ACTIVE_WINDOW request with the time of the click, which
               // the window manager honours as the user's own.
               gdk_window_focus(foreign, gdk_x11_get_server_time(own));
               // X requests are buffered. The sync brings back any error from the focus request
               // while the trap is still in place.
               gdk_display_sync(display);
             }
             const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
             if (foreign) g_object_unref(foreign);
             return foreign != nullptr && !failed;
           })
        .value_or(false);
  }

 private:
  static std::uint64_t own_xid(ShellWindow& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk && GDK_IS_X11_WINDOW(gdk) ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk)) : 0;
  }

  // _NET_ACTIVE_WINDOW of the root window: the window manager's word on
  // which window has the focus.
  static std::uint64_t active_window() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
    ::Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Atom property = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    // Asks for one 32-bit item from the start of the property, which is enough for a single window
    // id.
    const int status = XGetWindowProperty(x, DefaultRootWindow(x), property, 0, 1, False, XA_WINDOW, &type, &format,
                                          &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    std::uint64_t window = 0;
    // Each field is checked because the call can succeed with the property absent or of another
    // type. Xlib hands out items of format 32 as C longs, 8 bytes each on 64-bit Linux, which is
    // why the data is read as a Window and not as a 32-bit number.
    if (status == Success && data && type == XA_WINDOW && format == 32 && count == 1) {
      window = static_cast<std::uint64_t>(*reinterpret_cast<::Window*>(data));
    }
    if (data) XFree(data);
    return window;
  }

  template <class T, class F>
  std::expected<T, std::string> on_gtk(F fn) {
    // Everything is captured by value, since the caller may have given up and returned before this
    // runs. The lifetime is checked again inside, because the shell may have gone between posting
    // and running.
    auto body = [shell = shell_, impl = impl_, alive = alive_, fn = std::move(fn)]() -> std::expected<T, std::string> {
      auto live = alive.lock();
      if (!live) return std::unexpected("the shell is gone");
      // The window is looked up on the main thread, where the map may be read.
      ShellWindow* w = impl->find(k_hud_window);
      if (!w) return std::unexpected(fmt::format("HUD window '{}' not found", k_hud_window));
      return fn(*shell, *w);
    };
    // This check comes before any use of shell_, which may dangle once the lifetime token has
    // expired.
    if (!alive_.lock()) return std::unexpected("the shell is gone");
    if (shell_->on_main_thread()) return body();
    // Shared between the waiting caller and the posted task, so a task that runs after the timeout
    // still has a promise to fill.
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    shell_->post([promise, body = std::move(body)] { promise->set_value(body()); });
    // Giving up does not cancel the work. A show that timed out may still take effect once the
    // main thread is free, although its caller was told that it failed.
    if (future.wait_for(k_hud_wait) != std::future_status::ready) {
      return std::unexpected("the window system did not answer in time");
    }
    return future.get();
  }

  // Both raw pointers may be used only after alive_ has been locked; this object does not keep the
  // shell alive.
  GtkShell* shell_;
  GtkShell::Impl* impl_;
  std::weak_ptr<void> alive_;
};

}  // namespace

// The object may be kept longer than the shell. Its calls then return the failure values instead
// of touching freed memory.
std::shared_ptr<platform::OverlayWindow> GtkShell::hud_overlay_window() {
  return std::make_shared<GtkHudWindow>(this, impl_.get());
}

// ---------------------------------------------------------------------------
// Test control.

void GtkShell::evaluate(std::string_view label, std::string body,
                        std::function<void(std::expected<std::string, std::string>)> done) {
  // This does not switch threads and so has to be called on the main one. For an unknown label,
  // done is called before the function returns; otherwise it is called later from the loop.
  ShellWindow* w = impl_->find(label);
  if (!w) {
    done(std::unexpected(not_found(label)));
    return;
  }
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  // The callback must live until WebKit finishes, so it goes to the heap and its address travels
  // as the user data.
  auto* heap = new Done(std::move(done));
  // The body of an async function: a returned promise is awaited.
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the callback back into ownership at once, so that it is freed on both the error
        // and the success path.
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "evaluation failed";
          if (error) g_error_free(error);
          (*done)(std::unexpected(message));
          return;
        }
        // JavaScript's undefined has no JSON form, so it is reported as "null", as is a value that
        // cannot be written as JSON.
        std::string text = "null";
        if (!jsc_value_is_undefined(value)) {
          char* json = jsc_value_to_json(value, 0);
          if (json) text = json;
          g_free(json);
        }
        g_object_unref(value);
        (*done)(text);
      },
      heap);
}

void GtkShell::snapshot(std::string_view label, std::string path, std::function<void(Result)> done) {
  ShellWindow* w = impl_->find(label);
  if (!w) {
    done(std::unexpected(not_found(label)));
    return;
  }
  // Keeps the path and the callback together until the image is ready; the completion function
  // owns it from its first line on.
  struct Pending {
    std::string path;
    std::function<void(Result)> done;
  };
  auto* pending = new Pending{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string message = error ? error->message : "snapshot failed";
          if (error) g_error_free(error);
          p->done(std::unexpected(message));
          return;
        }
        // Writing happens on the main thread and reports failure through a status. The surface is
        // destroyed before that status is looked at, so both outcomes release it.
        auto status = cairo_surface_write_to_png(surface, p->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          p->done(std::unexpected(cairo_status_to_string(status)));
          return;
        }
        p->done({});
      },
      pending);
}

// Reads the widgets directly without on_main, so it has to be called on the main thread.
std::expected<std::string, std::string> GtkShell::window_properties_json(std::string_view label) const {
  ShellWindow* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label));
  GtkWindow* win = GTK_WINDOW(w->window);
  GdkVisual* visual = gtk_widget_get_visual(w->window);
  json::Json j = json::Json::object();
  j["visible"] = static_cast<bool>(gtk_widget_get_visible(w->window));
  j["active"] = static_cast<bool>(gtk_window_is_active(win));
  j["decorated"] = static_cast<bool>(gtk_window_get_decorated(win));
  j["resizable"] = static_cast<bool>(gtk_window_get_resizable(win));
  j["skipTaskbar"] = static_cast<bool>(gtk_window_get_skip_taskbar_hint(win));
  j["focusOnMap"] = static_cast<bool>(gtk_window_get_focus_on_map(win));
  j["acceptFocus"] = static_cast<bool>(gtk_window_get_accept_focus(win));
  // Taken from the configuration and not from the window, so a later keep_above call on the HUD
  // does not show here.
  j["keepAbove"] = w->config.always_on_top;
  // A window with an alpha channel usually reports a depth of 32. Zero means that no visual was
  // found.
  j["visualDepth"] = visual ? gdk_visual_get_depth(visual) : 0;
  j["title"] = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  j["clickThrough"] = w->click_through;
  j["composited"] = w->composited;
  j["pageReady"] = w->page_ready;
  // Counts the scripts held back until the page is ready. Those waiting in the current batch are
  // not included.
  j["queuedEvents"] = w->queued.size();
  j["xid"] = native_handle(label);
  const char* uri = webkit_web_view_get_uri(w->view);
  j["url"] = uri ? uri : "";
  gint x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(win, &x, &y);
  gtk_window_get_size(win, &width, &height);
  j["x"] = x;
  j["y"] = y;
  j["width"] = width;
  j["height"] = height;
  return json::dump(j);
}

Result GtkShell::request_close(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label));
  // Takes the same way as a user's close: the delete event reaches on_delete, and its handler may
  // keep the window. Success here means only that the close was asked for.
  gtk_window_close(GTK_WINDOW(w->window));
  return {};
}

}  // namespace tallowmere::shell::gtk
