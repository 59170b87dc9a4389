// Every accessibility call runs on one worker thread with a main context of
// its own. A query that reaches one of our own windows is answered by the
// desktop shell's thread; were that thread the caller, it would wait for
// itself. Callers wait for the worker with a time limit and read "none"
// when it passes. Windows of this process are never queried at all.
#include "platform/linux/text_linux.h"

#include <unistd.h>

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/ocr_tesseract.h"
#include "platform/linux/text_x11.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/text.h"

namespace tallowmere::platform::linux_text {

namespace {

constexpr std::string_view k_target = "dictation";

// A counted reference to an accessible object (or one of its interfaces,
// which are the same object).
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over the reference the caller already holds and adds none, which fits library calls that
  // return a new reference. A borrowed pointer passed here would be released once too often.
  explicit Ref(T* object) : object_(object) {}
  Ref(const Ref& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // The parameter is a copy or a moved-from value, so one operator serves both assignments. After
  // the swap it holds the old object and releases it on return; assigning a Ref to itself works
  // too.
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

using Accessible = Ref<AtspiAccessible>;

// Drops the error of a call that may fail; the answer then reads as absent.
struct Error {
  GError* error = nullptr;
  ~Error() {
    if (error != nullptr) g_error_free(error);
  }
  // GLib expects the error pointer to be null before a call, so an earlier error is freed first.
  // This lets one Error serve several calls in a row, and failed() then speaks of the latest one
  // only.
  GError** out() {
    if (error != nullptr) g_clear_error(&error);
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

// Takes ownership of `text` and frees it. Null gives an empty string, so callers cannot tell a
// missing text from an empty one.
std::string take_string(gchar* text) {
  if (text == nullptr) return {};
  std::string out = utf8_lossy(text);
  g_free(text);
  return out;
}

// Nothing means the call failed, which callers must keep apart from a role that is known and
// harmless.
std::optional<AtspiRole> role_of(AtspiAccessible* a) {
  Error e;
  const AtspiRole role = atspi_accessible_get_role(a, e.out());
  if (e.failed()) return std::nullopt;
  return role;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  // The returned set is a new reference and is released below. A missing set reads as "state
  // absent".
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (set == nullptr) return false;
  const bool has = atspi_state_set_contains(set, state) != FALSE;
  g_object_unref(set);
  return has;
}

// A password field, or a field whose role cannot be read: either way it is
// never read or typed into.
bool is_password(AtspiAccessible* a) {
  const auto role = role_of(a);
  return !role || *role == ATSPI_ROLE_PASSWORD_TEXT;
}

bool is_text_role(AtspiRole role) {
  return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_DOCUMENT_TEXT ||
         role == ATSPI_ROLE_EDITBAR || role == ATSPI_ROLE_COMBO_BOX;
}

// The field takes a whole new value: it edits text and is not read-only.
bool has_writable_value(AtspiAccessible* a) {
  Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
  return editable && has_state(a, ATSPI_STATE_EDITABLE);
}

int child_count(AtspiAccessible* a) {
  Error e;
  // A failed call counts as no children, so the loops over children simply do not run.
  const int n = atspi_accessible_get_child_count(a, e.out());
  return e.failed() ? 0 : n;
}

// The result may be empty even without an error, so callers test it before use.
Accessible child_at(AtspiAccessible* a, int i) {
  Error e;
  AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, e.out());
  if (e.failed()) return {};
  return Accessible(child);
}

std::string name_of(AtspiAccessible* a) {
  Error e;
  return take_string(atspi_accessible_get_name(a, e.out()));
}

// The offsets count characters, not bytes, and the end is exclusive: 0 to 3 of "naïve" is "naï",
// which takes four bytes in UTF-8. A failed call gives nothing, while an empty range may give an
// empty string.
std::optional<std::string> text_range(AtspiText* text, int start, int end) {
  Error e;
  gchar* chunk = atspi_text_get_text(text, start, end, e.out());
  if (e.failed()) {
    g_free(chunk);
    return std::nullopt;
  }
  return take_string(chunk);
}

std::optional<int> character_count(AtspiText* text) {
  Error e;
  const int n = atspi_text_get_character_count(text, e.out());
  if (e.failed() || n < 0) return std::nullopt;
  return n;
}

// The whole text of a field (up to 200,000 characters); none for a password
// field or one without text.
std::optional<std::string> read_field_text(AtspiAccessible* a) {
  // Checked before the text interface is touched, so callers of this method need no password check
  // of their own.
  if (is_password(a)) return std::nullopt;
  Ref<AtspiText> text(atspi_accessible_get_text_iface(a));
  if (!text) return std::nullopt;
  const auto count = character_count(text.get());
  if (!count) return std::nullopt;
  // The count was read in a separate call, so the text may have changed in between; the result is
  // whatever the range holds now.
  return text_range(text.get(), 0, std::min(*count, 200'000));
}

// The selection (or the caret as an empty one).
struct Span {
  int start = 0;
  int end = 0;
};

// Uses the first selection when there are several. An empty selection, or one that cannot be read,
// falls through to the caret, so the result has start == end exactly when nothing is selected.
std::optional<Span> selection_or_caret(AtspiText* text) {
  Error e;
  const int selections = atspi_text_get_n_selections(text, e.out());
  if (!e.failed() && selections > 0) {
    AtspiRange* range = atspi_text_get_selection(text, 0, e.out());
    if (range != nullptr && !e.failed()) {
      Span span{range->start_offset, range->end_offset};
      g_free(range);
      // Puts the ends in order, as callers do arithmetic on start and end: a reported range of 9
      // to 4 becomes 4 to 9.
      if (span.start > span.end) std::swap(span.start, span.end);
      if (span.start != span.end) return span;
    } else {
      g_free(range);
    }
  }
  const int caret = atspi_text_get_caret_offset(text, e.out());
  if (e.failed() || caret < 0) return std::nullopt;
  return Span{caret, caret};
}

// Two proxies may stand for one remote object, so pointer equality is only the quick answer.
// Otherwise the application's bus name and the object path must both match, since a path is unique
// only within its application. Neither argument may be null.
bool same_object(AtspiAccessible* a, AtspiAccessible* b) {
  if (a == b) return true;
  auto* oa = reinterpret_cast<AtspiObject*>(a);
  auto* ob = reinterpret_cast<AtspiObject*>(b);
  if (oa->app == nullptr || ob->app == nullptr || oa->path == nullptr || ob->path == nullptr) return false;
  return g_strcmp0(oa->app->bus_name, ob->app->bus_name) == 0 && g_strcmp0(oa->path, ob->path) == 0;
}

// Toolkits such as Qt and Chromium publish their tree only once something
// says an assistive technology is listening.
void enable_accessibility_bus() {
  // Failure here is not fatal: the worker goes on, and applications that already publish their
  // tree can still be read.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  // The call takes over the floating variant built in its arguments, so only the reply is
  // released. The 2,000 ms limit keeps a silent bus from holding up the worker's first job for
  // longer.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    log::debug(k_target, "accessibility bus not enabled", {{"error", std::string(error->message)}});
    g_error_free(error);
  }
  g_object_unref(bus);
}

// The one thread that talks to the accessibility bus.
class AtspiWorker {
 public:
  explicit AtspiWorker(std::chrono::milliseconds limit) : limit_(limit) {
    // Started in the constructor's body, when every member that run() uses has been built.
    thread_ = std::thread([this] { run(); });
  }
  ~AtspiWorker() {
    {
      std::lock_guard lock(mutex_);
      // run() leaves its loop only when this is set and the queue is empty, so jobs already posted
      // still run during destruction. What they use must outlive the worker.
      stop_ = true;
    }
    wake_.notify_all();
    // A job stuck in a hung application ends with the bus call's own time
    // limit; joining waits for it.
    thread_.join();
  }

  // Runs `job` on the worker; nothing when it does not finish in time (it
  // still runs to its end, later jobs queue behind it).
  template <typename T>
  std::optional<T> call(std::function<T()> job) {
    // Shared between the caller and the job: after a timeout the caller is gone, and the job still
    // needs a promise to put its late result into. The shared pointer also keeps the lambda
    // copyable, as std::function demands.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The job may outlive the caller's frame, so it must capture by value whatever it takes from
    // there. It must not let an exception out either, as that would end the worker thread and the
    // process with it.
    post([promise, job = std::move(job)] { promise->set_value(job()); });
    // The limit includes the time spent queued behind other jobs and the worker's start-up.
    // Calling this from the worker itself could only time out, because the job would wait behind
    // the one that is waiting.
    if (future.wait_for(limit_) != std::future_status::ready) {
      log::debug(k_target, "accessibility call timed out", {{"limit_ms", static_cast<std::int64_t>(limit_.count())}});
      return std::nullopt;
    }
    return future.get();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }

 private:
  void run() {
    set_thread_name("tallowmere-atspi");
    // Made the default context of this thread before the first bus call, so that signals
    // subscribed to from here are delivered here, not on the desktop shell's main loop.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    enable_accessibility_bus();
    const int init = atspi_init();
    // 0 means the library was initialised by this call, 1 that it already had been; in both cases
    // it can be given this context.
    if (init == 0 || init == 1) atspi_set_main_context(context);
    // A single bus call gives up a little before the caller stops waiting.
    atspi_set_timeout(static_cast<gint>(limit_.count()), static_cast<gint>(limit_.count()) * 4);
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // Wakes at least every 200 ms even without a job, so that the bus signals below are
        // handled while nobody asks for anything.
        wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_ || !jobs_.empty(); });
        if (stop_ && jobs_.empty()) break;
        if (!jobs_.empty()) {
          // At most one job is taken per round and run after the lock is released. post()
          // therefore never waits for a bus call, and signals are handled between any two jobs.
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      if (job) job();
      // Signals of the bus (cache updates of the library) are handled here.
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// The element walk of the screen context stops at whichever comes first.
constexpr auto k_walk_budget = std::chrono::milliseconds(80);
constexpr std::size_t k_walk_max_elements = 600;
// Compared with `>`: at 4,999 bytes the walk goes on, at 5,000 it stops.
constexpr std::size_t k_walk_max_bytes = 4999;
constexpr std::size_t k_field_value_max_chars = 400;
constexpr std::size_t k_ocr_below_chars = 200;
// The focus search visits at most this many elements of the foreground
// application.
constexpr std::size_t k_focus_search_max_elements = 5000;

// X11 calls are made on the caller's thread, accessibility calls in jobs on the worker. Each job
// finds the focused element anew from a process id, so the only element kept from one call to the
// next is tracked_. A job that times out gives the cautious answer: not editable, no context,
// refuse or undetermined.
class LinuxText final : public TextBackend {
 public:
  explicit LinuxText(LinuxTextOptions options)
      : options_(std::move(options)), x11_(options_.display), worker_(options_.accessibility_limit) {
    if (!x11_.available()) {
      log::warn(k_target,
                "no X display: the foreground application, typing and screen capture are unavailable; "
                "dictated text goes to the clipboard");
    }
  }

  FieldClass classify_focused_field() override {
    // The process is determined before the job is posted, so the answer concerns the window that
    // was active at the call, even if the user switches while the job is queued.
    const auto pid = foreground_pid();
    if (!pid) return FieldClass::NotEditable;
    return worker_.call<FieldClass>([this, pid] { return classify(*pid); }).value_or(FieldClass::NotEditable);
  }

  std::expected<InsertStrategy, PlatformError> insert_text_native(std::string_view text) override {
    // Nothing to insert counts as success, without looking at the focused field.
    if (text.empty()) return InsertStrategy::SendInput;
    const auto pid = foreground_pid();
    // Tries the least disturbing way first: setting the value of an empty field, then typing, then
    // the clipboard. With no foreground process, or when the query times out, the field counts as
    // NotEditable and the text goes to the clipboard.
    const FieldClass field_class =
        pid ? worker_.call<FieldClass>([this, pid] { return classify(*pid); }).value_or(FieldClass::NotEditable)
            : FieldClass::NotEditable;
    // Refused outright: a password field gets no clipboard fallback either, so the dictated text
    // is not left there.
    if (field_class == FieldClass::Secure) {
      return std::unexpected(PlatformError::permission_denied(std::string(k_secure_field_refusal)));
    }
    if (field_class == FieldClass::NotEditable) return clipboard_answer(text);
    // An empty writable field takes the whole text as its value; a field
    // holding text gets the words typed at the caret, its other text kept.
    const std::string owned(text);
    const bool value_set = worker_.call<bool>([this, pid, owned] { return set_empty_value(*pid, owned); }).value_or(false);
    if (value_set) return InsertStrategy::ValuePattern;
    if (auto typed = x11_.type_text(text); typed) return InsertStrategy::SendInput;
    else log::info(k_target, "typing failed; the text goes to the clipboard", {{"error", typed.error()}});
    return clipboard_answer(text);
  }

  std::optional<std::string> frontmost_app_info() override {
    const unsigned long window = x11_.active_window();
    // Unlike foreground_pid(), this does not leave out the program's own windows.
    if (window == 0) return std::nullopt;
    const auto pid = x11_.window_pid(window);
    if (!pid) return std::nullopt;
    const auto path = process_executable(*pid);
    if (!path) return std::nullopt;
    return exe_stem(*path);
  }

  std::optional<DictationContext> read_caret_context() override {
    const auto pid = foreground_pid();
    if (!pid) return std::nullopt;
    // The outer optional is empty on a timeout, the inner one when there is no readable field;
    // value_or at the end folds both into "nothing".
    auto context = worker_.call<std::optional<DictationContext>>([this, pid]() -> std::optional<DictationContext> {
      Accessible focused = find_focused(*pid);
      // text_range does not look at the role, so the password check has to be made here.
      if (!focused || is_password(focused.get())) return std::nullopt;
      Ref<AtspiText> text(atspi_accessible_get_text_iface(focused.get()));
      if (!text) return std::nullopt;
      const auto span = selection_or_caret(text.get());
      const auto count = character_count(text.get());
      if (!span || !count) return std::nullopt;
      // The window reaches back from the start of the selection and forward from its end. The
      // selected text itself is in neither part.
      const int from = std::max(0, span->start - static_cast<int>(k_caret_before_read_chars));
      const int to = std::min(*count, span->end + static_cast<int>(k_caret_after_read_chars));
      auto before = text_range(text.get(), from, span->start);
      // Keeps the range from running backwards when the caret lies beyond the count: with
      // span->end 3 and a count of 2, `to` is 2 and the range becomes 3 to 3, which is empty.
      auto after = text_range(text.get(), span->end, std::max(span->end, to));
      if (!before || !after) return std::nullopt;
      return caret_context_from(*before, *after);
    });
    return context.value_or(std::nullopt);
  }

  bool revise_last_insertion(std::string_view previous, std::string_view text) override {
    // An empty `previous` would match at any caret position, and an empty `text` would turn the
    // revision into a deletion.
    if (previous.empty() || text.empty()) return false;
    const auto pid = foreground_pid();
    if (!pid) return false;
    // Refuse leaves the document alone, Type means `previous` is now selected and can be typed
    // over, and Fallback means the field cannot be checked or selected through the accessibility
    // bus, so keystrokes have to do it.
    enum class Next { Refuse, Type, Fallback };
    const std::string wanted(previous);
    const Next next = worker_.call<Next>([this, pid, wanted] {
                            Accessible focused = find_focused(*pid);
                            if (!focused || is_password(focused.get())) return Next::Refuse;
                            Ref<AtspiText> field(atspi_accessible_get_text_iface(focused.get()));
                            if (!field) return Next::Fallback;
                            const auto span = selection_or_caret(field.get());
                            if (!span) return Next::Fallback;
                            // A user selection is never overwritten.
                            if (span->start != span->end) return Next::Refuse;
                            // Offsets on the bus count characters, so the length in bytes would
                            // reach too far back for text beyond ASCII.
                            const int n = static_cast<int>(utf8_length(wanted));
                            // For a `previous` of "hello", n is 5: a caret at 12 reads 7 to 12,
                            // while a caret at 3 has too little text before it and leads to
                            // Refuse.
                            const auto before =
                                span->start >= n ? text_range(field.get(), span->start - n, span->start) : std::nullopt;
                            if (!before || *before != wanted) {
                              log::info(k_target,
                                        "revise: verification failed (caret moved / text changed) \u2014 leaving the "
                                        "document untouched");
                              return Next::Refuse;
                            }
                            Error e;
                            const gboolean selected =
                                atspi_text_add_selection(field.get(), span->start - n, span->start, e.out());
                            // A field that was verified but does not accept a selection goes to
                            // the keystroke way, which selects the same n characters back from the
                            // caret.
                            return selected && !e.failed() ? Next::Type : Next::Fallback;
                          })
                          .value_or(Next::Refuse);
    if (next == Next::Refuse) return false;
    if (next == Next::Type) {
      if (x11_.type_text(text)) return true;
      // `previous` is still selected after typing failed, so pasting replaces it.
      return set_clipboard(text) && x11_.paste();
    }
    const std::size_t n = utf8_length(previous);
    // Tested before any key is sent, so a refusal for length changes nothing in the document.
    if (n > k_revise_fallback_max_chars) {
      log::info(k_target, "revise: insert too long for the keystroke-selection fallback",
                {{"chars", static_cast<std::uint64_t>(n)}});
      return false;
    }
    // Selecting comes before the clipboard is set, so when it fails the user's clipboard keeps its
    // content.
    if (!x11_.select_back_chars(n)) return false;
    if (!set_clipboard(text)) return false;
    return x11_.paste();
  }

  // Nothing means there is no active window. Otherwise the capture is filled step by step, and an
  // early return hands back what is known so far: for an excluded application that is its path
  // alone, and for a password field the path and the secure flag.
  std::optional<ScreenCapture> capture_screen_context(bool include_screen) override {
    const unsigned long window = x11_.active_window();
    if (window == 0) return std::nullopt;
    ScreenCapture capture;
    const auto pid = x11_.window_pid(window);
    if (pid) capture.app_path = process_executable(*pid);
    // Has to stay ahead of the accessibility job, the window title and the screen image, so that
    // none of them is read for an excluded application.
    if (capture.app_path && is_excluded_app(*capture.app_path)) return capture;
    // This program's own windows are not read either (and would answer on
    // the thread that may be waiting here).
    if (pid && *pid == getpid()) return capture;

    struct Walked {
      bool secure = false;
      bool focused_found = false;
      std::optional<std::string> focused_value;
      std::vector<std::string> snippets;
      std::optional<std::string> to_field;
    };
    std::optional<Walked> walked;
    if (pid) {
      // Results travel back in a value of their own. References to the capture would dangle if the
      // job finished after the caller had stopped waiting.
      walked = worker_.call<Walked>([this, pid, include_screen] {
        Walked out;
        Accessible focused = find_focused(*pid);
        out.focused_found = static_cast<bool>(focused);
        if (focused && is_password(focused.get())) {
          out.secure = true;
          return out;
        }
        // The password check above is made even without screen content, since the caller needs the
        // secure flag in either case.
        if (!include_screen) return out;
        // Only a writable field supplies the focused value; a focused read-only text is left out.
        if (focused && has_writable_value(focused.get())) out.focused_value = read_field_text(focused.get());
        walk(*pid, focused.get(), out.snippets, out.to_field);
        return out;
      });
    }
    if (walked && walked->secure) {
      capture.secure = true;
      return capture;
    }
    // The title is screen content too, so it is read only after this point and after the secure
    // check.
    if (!include_screen) return capture;
    capture.window_title = x11_.window_title(window);
    if (walked) {
      capture.focused_value = std::move(walked->focused_value);
      capture.snippets = std::move(walked->snippets);
      capture.to_field = std::move(walked->to_field);
    }
    // Runs last, because it depends on how much text the walk found. A window without any snippets
    // counts as 0 characters and goes to recognition.
    if (few_visible_characters(capture)) recognize_window(window, capture.snippets);
    return capture;
  }

  std::optional<std::string> track_focused_field() override {
    const auto pid = foreground_pid();
    if (!pid) return std::nullopt;
    auto text = worker_.call<std::optional<std::string>>([this, pid]() -> std::optional<std::string> {
      Accessible focused = find_focused(*pid);
      if (!focused) return std::nullopt;
      auto value = read_field_text(focused.get());
      if (!value) return std::nullopt;
      // Replaced only after the text was read, so a failed attempt leaves the field tracked before
      // in place.
      tracked_ = std::move(focused);
      return value;
    });
    return text.value_or(std::nullopt);
  }

  TrackedFocus is_tracked_field_focused() override {
    const auto pid = foreground_pid();
    // Asked on the worker even when there is no foreground process, because tracked_ may be read
    // only there.
    return worker_
        .call<TrackedFocus>([this, pid] {
          if (!tracked_) return TrackedFocus::Undetermined;
          if (!pid) return TrackedFocus::NotFocused;
          Accessible focused = find_focused(*pid);
          // A focus that cannot be found proves nothing about the tracked field, so this is not
          // reported as NotFocused.
          if (!focused) return TrackedFocus::Undetermined;
          return same_object(focused.get(), tracked_.get()) ? TrackedFocus::Focused : TrackedFocus::NotFocused;
        })
        .value_or(TrackedFocus::Undetermined);
  }

  std::optional<std::string> take_tracked_field_text() override {
    auto text = worker_.call<std::optional<std::string>>([this]() -> std::optional<std::string> {
      // Tracking ends here whether or not the text can be read, so a second call gives nothing.
      // The field need not have the focus any more.
      Accessible field = std::exchange(tracked_, Accessible());
      if (!field) return std::nullopt;
      return read_field_text(field.get());
    });
    return text.value_or(std::nullopt);
  }

  void forget_tracked_field() override {
    // The result is of no interest. Even when the wait times out the job stays queued ahead of
    // later ones, so a following track_focused_field() cannot be undone by it.
    worker_.call<bool>([this] {
      tracked_ = Accessible();
      return true;
    });
  }

 private:
  // The foreground window's process, unless it is this program.
  std::optional<pid_t> foreground_pid() {
    const unsigned long window = x11_.active_window();
    if (window == 0) return std::nullopt;
    const auto pid = x11_.window_pid(window);
    // Leaving out this process here is what keeps the accessibility queries away from our own
    // windows: without a process id they are skipped or answered at once.
    if (!pid || *pid == getpid()) return std::nullopt;
    return pid;
  }

  bool set_clipboard(std::string_view text) {
    // The callback is optional, and calling an empty std::function would throw.
    if (!options_.set_clipboard) return false;
    return static_cast<bool>(options_.set_clipboard(std::string(text)));
  }

  // Puts the text on the clipboard and reports that as the strategy used; no paste key is sent
  // from here.
  std::expected<InsertStrategy, PlatformError> clipboard_answer(std::string_view text) {
    if (!options_.set_clipboard) {
      return std::unexpected(PlatformError::os("clipboard set: no clipboard in this session"));
    }
    if (auto set = options_.set_clipboard(std::string(text)); !set) {
      return std::unexpected(PlatformError::os(fmt::format("clipboard set: {}", set.error())));
    }
    return InsertStrategy::ClipboardPaste;
  }

  // --- on the worker thread ---

  // The focused element of the application with that process: searched in
  // its active window first, then in its other windows.
  Accessible find_focused(pid_t pid) {
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return {};
    std::vector<Accessible> windows;
    std::vector<Accessible> inactive;
    const int apps = child_count(desktop.get());
    for (int i = 0; i < apps; ++i) {
      Accessible app = child_at(desktop.get(), i);
      if (!app) continue;
      Error e;
      const guint app_pid = atspi_accessible_get_process_id(app.get(), e.out());
      // An application that does not answer is skipped like a foreign one. The search goes on
      // after a match, as one process may appear as several applications.
      if (e.failed() || static_cast<pid_t>(app_pid) != pid) continue;
      const int n = child_count(app.get());
      for (int j = 0; j < n; ++j) {
        Accessible window = child_at(app.get(), j);
        if (!window) continue;
        (has_state(window.get(), ATSPI_STATE_ACTIVE) ? windows : inactive).push_back(std::move(window));
      }
    }
    // Active windows now stand first, so a focus remembered by a window in the background is found
    // only when no active one has any.
    for (auto& w : inactive) windows.push_back(std::move(w));
    // Counted across all windows together: a first window with 5,000 elements leaves nothing for
    // the others.
    std::size_t visited = 0;
    for (const Accessible& window : windows) {
      std::deque<Accessible> queue{window};
      while (!queue.empty() && visited < k_focus_search_max_elements) {
        Accessible element = std::move(queue.front());
        queue.pop_front();
        ++visited;
        // Tested before the visibility check below, so a focused element is found even if it does
        // not report itself as showing.
        if (has_state(element.get(), ATSPI_STATE_FOCUSED)) return element;
        // Focus never rests inside a hidden subtree.
        if (element.get() != window.get() && !has_state(element.get(), ATSPI_STATE_SHOWING)) continue;
        const int n = child_count(element.get());
        for (int i = 0; i < n; ++i) {
          if (Accessible child = child_at(element.get(), i)) queue.push_back(std::move(child));
        }
      }
    }
    return {};
  }

  FieldClass classify(pid_t pid) {
    Accessible focused = find_focused(pid);
    if (!focused) return FieldClass::NotEditable;
    const auto role = role_of(focused.get());
    // Decided before editability, because a password field may also be writable and would then
    // pass as Editable.
    if (role && *role == ATSPI_ROLE_PASSWORD_TEXT) return FieldClass::Secure;
    const bool text_role = role && is_text_role(*role);
    // Either sign is enough: some fields have a text role without offering the editing interface,
    // others can be edited under a different role.
    return text_role || has_writable_value(focused.get()) ? FieldClass::Editable : FieldClass::NotEditable;
  }

  bool set_empty_value(pid_t pid, const std::string& text) {
    // Searched again instead of reusing the result of classify(), as the focus may have moved
    // between the two jobs.
    Accessible focused = find_focused(pid);
    if (!focused || is_password(focused.get()) || !has_writable_value(focused.get())) return false;
    Ref<AtspiText> field(atspi_accessible_get_text_iface(focused.get()));
    // A value that cannot be read counts as not empty.
    const auto count = field ? character_count(field.get()) : std::nullopt;
    // Setting the contents replaces everything in the field, so this check is what protects text
    // already there.
    if (!count || *count != 0) return false;
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(focused.get()));
    Error e;
    if (!atspi_editable_text_set_text_contents(editable.get(), text.c_str(), e.out()) || e.failed()) {
      log::debug(k_target, "value setting failed; typing instead");
      return false;
    }
    // Further words typed into this field go after these.
    atspi_text_set_caret_offset(field.get(), static_cast<gint>(utf8_length(text)), e.out());
    // The result of moving the caret is not looked at: the text is already in the field, and false
    // would make the caller type it a second time.
    return true;
  }

  // Breadth first through the foreground application's active window,
  // within 80 ms, 600 elements and 5000 bytes of text.
  void walk(pid_t pid, AtspiAccessible* focused, std::vector<std::string>& snippets,
            std::optional<std::string>& to_field) {
    const auto deadline = std::chrono::steady_clock::now() + k_walk_budget;
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return;
    Accessible root;
    const int apps = child_count(desktop.get());
    for (int i = 0; i < apps && !root; ++i) {
      Accessible app = child_at(desktop.get(), i);
      Error e;
      // The order of the conditions matters: e.failed() speaks of the process id call only because
      // it comes after it.
      if (!app || static_cast<pid_t>(atspi_accessible_get_process_id(app.get(), e.out())) != pid || e.failed()) continue;
      const int n = child_count(app.get());
      for (int j = 0; j < n && !root; ++j) {
        Accessible window = child_at(app.get(), j);
        if (window && has_state(window.get(), ATSPI_STATE_ACTIVE)) root = window;
      }
      // When no window of this application says it is active, its first child is taken instead of
      // giving up.
      if (!root && n > 0) root = child_at(app.get(), 0);
    }
    if (!root) return;
    std::deque<Accessible> queue{root};
    std::size_t taken = 0;
    std::size_t bytes = 0;
    auto add = [&](std::string text) {
      // Added before the limit is next checked, so one snippet may overshoot: 4,990 bytes and
      // another 300 make 5,290, and then the walk stops.
      bytes += text.size();
      snippets.push_back(std::move(text));
    };
    while (!queue.empty()) {
      if (std::chrono::steady_clock::now() >= deadline || taken >= k_walk_max_elements || bytes > k_walk_max_bytes) break;
      Accessible element = std::move(queue.front());
      queue.pop_front();
      // Hidden and skipped elements count too, since looking at them costs bus calls as well.
      ++taken;
      AtspiAccessible* a = element.get();
      if (a != root.get() && !has_state(a, ATSPI_STATE_SHOWING)) continue;
      const auto role = role_of(a);
      // Neither the name nor the children of such an element are read. A role that cannot be read
      // is treated like a password field.
      if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) continue;
      const bool is_focused = focused != nullptr && same_object(a, focused);
      // The children of the focused element are left out, as they would repeat text the user is
      // working on. A focused link or list item still adds its own name below.
      bool descend = !is_focused;
      switch (*role) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_EDITBAR: {
          // The focused field's value is reported separately as focused_value.
          if (is_focused) break;
          const std::string value(trim_white_space(read_field_text(a).value_or("")));
          std::string label(trim_white_space(name_of(a)));
          while (label.ends_with(':')) label.pop_back();
          // "To:" and "To :" both end up as "to": the colon is cut off, then the space. If several
          // fields match, the last one visited wins. to_field gets the whole value, the snippet at
          // most 400 characters.
          if (ascii_lower(trim_white_space(label)) == "to" && !value.empty()) to_field = value;
          if (!value.empty()) add(std::string(truncate_utf8_chars(value, k_field_value_max_chars)));
          break;
        }
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_DOCUMENT_FRAME:
        case ATSPI_ROLE_DOCUMENT_WEB:
          // Documents add nothing themselves; their text comes from the children, which are still
          // queued.
          break;
        case ATSPI_ROLE_LINK:
        case ATSPI_ROLE_LIST_ITEM:
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_TREE_ITEM:
        case ATSPI_ROLE_TABLE_CELL:
        case ATSPI_ROLE_HEADER:
        case ATSPI_ROLE_HEADING:
        case ATSPI_ROLE_COLUMN_HEADER: {
          std::string name = name_of(a);
          // Names made only of white space are left out; others are added whole, without the
          // 400-character limit for field values.
          if (!trim_white_space(name).empty()) add(std::move(name));
          break;
        }
        default:
          break;
      }
      if (!descend) continue;
      const int n = child_count(a);
      for (int i = 0; i < n; ++i) {
        // Checked again here, because an element with thousands of children could use up the time
        // in this loop alone.
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (Accessible child = child_at(a, i)) queue.push_back(std::move(child));
      }
    }
  }

  // --- OCR ---

  static bool few_visible_characters(const ScreenCapture& capture) {
    std::size_t visible = 0;
    for (const std::string& snippet : capture.snippets) {
      // The focused value is the user's own text and says nothing about how much of the screen was
      // read.
      if (capture.focused_value && snippet == *capture.focused_value) continue;
      visible += utf8_length(remove_white_space(snippet));
      // At 199 characters without white space recognition still runs, at 200 it does not.
      // Returning early saves counting the rest.
      if (visible >= k_ocr_below_chars) return false;
    }
    return true;
  }

  // Works on the caller's thread and outside the walk's time budget. Recognised lines are added
  // after the snippets already there, and a failure at any step leaves those unchanged.
  void recognize_window(unsigned long window, std::vector<std::string>& snippets) {
    auto image = x11_.capture_window(window);
    if (!image) return;
    int width = 0, height = 0;
    const auto scaled = scale_to_fit(image->bgra, image->width, image->height, k_ocr_max_dimension, &width, &height);
    // The size passed on must be that of the scaled image, which scale_to_fit writes to width and
    // height, not the captured one.
    auto lines = recognize_lines(scaled.data(), width, height);
    if (!lines) {
      log::debug(k_target, "screen text recognition unavailable", {{"error", lines.error()}});
      return;
    }
    for (auto& line : *lines) snippets.push_back(std::move(line));
  }

  // Declared first because members are built in this order, and both the X11 connection and the
  // worker are built from its values.
  LinuxTextOptions options_;
  X11Desktop x11_;
  // The tracked field; touched only on the worker's thread, which
  // serialises the tracked-field operations. Declared before the worker so
  // that it outlives every job the worker still runs at destruction.
  Accessible tracked_;
  // Declared last and so destroyed first: its destructor joins the thread while the members its
  // jobs use still exist.
  AtspiWorker worker_;
};

}  // namespace

std::unique_ptr<TextBackend> make_linux_text_backend(LinuxTextOptions options) {
  return std::make_unique<LinuxText>(std::move(options));
}

}  // namespace tallowmere::platform::linux_text
