/*
 * Runs a thread that reads raw X key events, turns each keycode into a Windows virtual-key code
 * through a table and passes it to a KeyHook. start() waits until that thread reports that it is
 * listening, has no display or has failed; stop() wakes it and joins it. Callers never touch the
 * thread's X connection: they set an atomic flag and write to an eventfd, and the thread then
 * grabs or releases Escape itself. Questions about current key state go over a second connection
 * under its own mutex and share the keycode table with the thread under another.
 */
#include "platform/linux/hotkey_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#include <xcb/xcb.h>

#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::platform::linux_hotkey {
namespace {

constexpr std::string_view k_target = "hotkey";
constexpr std::uint32_t k_vk_menu = 18;
constexpr std::uint32_t k_vk_lmenu = 164;

// Keycodes are one byte on X: the vk of each, and whether it is down.
using KeyTable = std::array<std::uint16_t, 256>;

// A zero entry means the keycode has no virtual-key code, and the event loop drops such keys
// before they reach the hook.
KeyTable build_key_table(Display* display) {
  KeyTable table{};
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  for (int code = min_code; code <= max_code && code < 256; ++code) {
    // Group 0, level 0 is the unshifted symbol of the first layout, so a key keeps one code
    // whether or not Shift is held: the A key gives XK_a, hence 0x41, both times.
    const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
    if (auto vk = vk_of_keysym(sym)) table[static_cast<std::size_t>(code)] = static_cast<std::uint16_t>(*vk);
  }
  return table;
}

// Table entries come from vk_of_keysym, which yields 164 or 165 for the Alt keys and never the
// generic 18.
bool is_alt(std::uint32_t vk) { return vk == k_vk_menu || vk == k_vk_lmenu || vk == k_vk_rmenu; }

class X11KeySource final : public KeySource {
 public:
  explicit X11KeySource(std::optional<std::string> display) : display_name_(std::move(display)) {}
  ~X11KeySource() override {
    // The thread has to be joined first: it uses this object's members, and destroying a
    // std::thread that is still joinable ends the process.
    stop();
    std::lock_guard lock(query_mutex_);
    if (query_display_ != nullptr) XCloseDisplay(query_display_);
  }

  std::expected<void, std::string> start(KeyHook& hook) override {
    // A second start() replaces the running thread; stop() does nothing when there is none.
    stop();
    hook_ = &hook;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    quit_.store(false);
    // Set before the thread exists, so that its first grab decision already follows the hook's
    // present state.
    want_grab_.store(hook.escape_intercepted());
    std::promise<std::expected<bool, std::string>> init;
    auto ready = init.get_future();
    try {
      thread_ = std::thread([this, init = std::move(init)]() mutable { thread_main(init); });
    } catch (const std::system_error& e) {
      return std::unexpected(fmt::format("spawn hook thread: {}", e.what()));
    }
    // Blocks until thread_main has reported: true once events are selected, false without a
    // display, an error without XInput2. In the last two cases the thread is already returning, so
    // the join is short.
    auto result = ready.get();
    if (!result) {
      thread_.join();
      ::close(wake_fd_);
      wake_fd_ = -1;
      return std::unexpected(result.error());
    }
    if (!*result) {
      // No display: keys cannot be seen here, but start-up goes on.
      thread_.join();
      ::close(wake_fd_);
      wake_fd_ = -1;
      // One flag for the whole process, so further sources or repeated starts do not log the
      // warning again.
      static std::atomic<bool> reported{false};
      if (!reported.exchange(true)) {
        log::warn(k_target,
                  "global hotkeys need an X11 session: no X display could be opened (a Wayland session without "
                  "XWayland?) — the hotkeys are off",
                  {{"display", display_label()}});
      }
    }
    return {};
  }

  // The order matters: the flag is set before the wake-up so the thread sees it when poll returns,
  // and the eventfd is closed only after the join because the thread polls it until then.
  void stop() override {
    if (!thread_.joinable()) return;
    quit_.store(true);
    wake();
    thread_.join();
    ::close(wake_fd_);
    wake_fd_ = -1;
  }

  // Only records the wish; the hook thread compares it with grabbed_ on its next pass and does the
  // X work. Without a running thread the wake-up is skipped, and the next start() takes the value
  // from the hook again.
  void set_escape_grab(bool on) override {
    want_grab_.store(on);
    wake();
  }

  bool alt_down() override {
    auto keys = query_keymap();
    if (!keys) return false;
    std::lock_guard lock(table_mutex_);
    for (std::size_t code = 0; code < 256; ++code) {
      // The key map holds one bit per keycode, lowest bit first: keycode 108 is byte 13 (108 / 8),
      // bit 4 (108 % 8).
      if (is_alt(table_[code]) && ((*keys)[code / 8] & (1 << (code % 8))) != 0) return true;
    }
    return false;
  }

  // Nothing means the state could not be read, as opposed to false for a key that is up. Until a
  // start() has filled the table, no virtual-key code matches a keycode.
  std::optional<bool> key_down(std::uint32_t vk) override {
    auto keys = query_keymap();
    if (!keys) return std::nullopt;
    std::lock_guard lock(table_mutex_);
    for (std::size_t code = 0; code < 256; ++code) {
      if (table_[code] == vk && ((*keys)[code / 8] & (1 << (code % 8))) != 0) return true;
    }
    return false;
  }

 private:
  std::string display_label() const {
    if (display_name_) return *display_name_;
    const char* env = std::getenv("DISPLAY");
    return env != nullptr ? env : "";
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // The keys that are down now, from a connection of its own (the hook
  // thread's connection is its alone).
  std::optional<std::array<char, 32>> query_keymap() {
    std::lock_guard lock(query_mutex_);
    if (query_display_ == nullptr) {
      // A failed open is remembered for the life of this object, so later queries return at once
      // instead of trying to connect again.
      if (query_failed_) return std::nullopt;
      query_display_ = XOpenDisplay(display_name_ ? display_name_->c_str() : nullptr);
      if (query_display_ == nullptr) {
        query_failed_ = true;
        return std::nullopt;
      }
    }
    std::array<char, 32> keys{};
    XQueryKeymap(query_display_, keys.data());
    return keys;
  }

  // Grabs (or lets go of) Escape with each chord the hook intercepts, with
  // and without Caps Lock and Num Lock, so that the lock keys do not let it
  // through.
  void grab_escape(Display* display, bool on) {
    auto* connection = XGetXCBConnection(display);
    const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display));
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    // No key on this layout produces Escape, so there is nothing to grab and grabbed_ keeps its
    // value.
    if (escape == 0) return;
    const std::uint16_t chords[] = {Mod1Mask, Mod4Mask, ShiftMask, 0};
    const std::uint16_t locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    for (const auto chord : chords) {
      bool failed = false;
      for (const auto lock : locks) {
        // X compares a grab's modifiers exactly, so each chord needs four grabs, 16 in all. Alt
        // with both locks on is 8 | 2 | 16 = 26, which a grab for plain Alt (8) would not match.
        const auto mods = static_cast<std::uint16_t>(chord | lock);
        if (on) {
          // The checked form hands a refusal back here as an error object, which the caller must
          // free. Through Xlib it would go to the error handler, whose default ends the process.
          auto cookie = xcb_grab_key_checked(connection, 0, root, mods, escape, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
          if (auto* error = xcb_request_check(connection, cookie); error != nullptr) {
            failed = true;
            std::free(error);
          }
        } else {
          xcb_ungrab_key(connection, escape, root, mods);
        }
      }
      if (failed) {
        // Another program holds that chord: Escape with it still reaches
        // the focused application, the others are kept.
        log::warn(k_target, "RegisterHotKey for an Escape chord failed",
                  {{"mods", chord}, {"error", "BadAccess: grabbed by another client"}});
      }
    }
    xcb_flush(connection);
    // Set even if some chords were refused; otherwise the event loop would try them again on every
    // pass.
    grabbed_ = on;
    log::debug(k_target, "escape chords", {{"on", on}});
  }

  void thread_main(std::promise<std::expected<bool, std::string>>& init) {
    set_thread_name("tallowmere-hotkey-hook");
    Display* display = XOpenDisplay(display_name_ ? display_name_->c_str() : nullptr);
    if (display == nullptr) {
      init.set_value(false);
      return;
    }
    int opcode = 0, event = 0, error = 0;
    // 2.2: raw events arrive while a grab is active too (2.0 clients miss
    // them then), our own Escape grab included.
    int major = 2, minor = 2;
    // The client has to announce its XInput2 version before it makes other XInput2 requests.
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      init.set_value(std::unexpected(std::string("XInput2 is not available on this X server")));
      return;
    }
    const Window root = DefaultRootWindow(display);
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
    // Raw events can be selected on root windows only.
    XISelectEvents(display, root, &mask, 1);
    {
      std::lock_guard lock(table_mutex_);
      table_ = build_key_table(display);
    }
    // Makes sure the server has handled the selection before start() is told that the hook is
    // ready, so a key pressed right after that is not missed.
    XSync(display, False);
    grabbed_ = false;
    if (want_grab_.load()) grab_escape(display, true);
    log::info(k_target, "low-level keyboard hook installed", {{"thread_id", static_cast<std::int64_t>(::gettid())}});
    init.set_value(true);

    // The loop's own copy, so that no lock is taken per key. This thread is the only writer of
    // table_ and renews both copies when the mapping changes.
    KeyTable table;
    {
      std::lock_guard lock(table_mutex_);
      table = table_;
    }
    // Indexed by keycode and filled from events alone, so a key already held when the thread
    // starts counts as up until its next press.
    std::array<bool, 256> down{};
    const int x_fd = ConnectionNumber(display);
    while (!quit_.load()) {
      // Events that Xlib has already read from the socket do not make it readable again, hence the
      // queue is drained rather than one event taken per poll.
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        // The payload of an XInput2 event is fetched separately, and each successful XGetEventData
        // needs the matching XFreeEventData below.
        if (e.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(display, &e.xcookie)) {
          if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease) {
            const auto now = std::chrono::steady_clock::now();
            const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
            const auto code = static_cast<std::size_t>(raw->detail) & 0xff;
            const bool is_down = e.xcookie.evtype == XI_RawKeyPress;
            if (const std::uint32_t vk = table[code]; vk != 0) {
              bool alt = false;
              for (std::size_t c = 0; c < 256 && !alt; ++c) alt = down[c] && is_alt(table[c]);
              hook_->hook_key(vk, is_down, now, alt);
            }
            // Updated after the hook call, so `alt` describes the keys before this event: for Alt
            // then Space, Alt's press reports false, Space's press true, and Alt's release still
            // true.
            down[code] = is_down;
          }
          XFreeEventData(display, &e.xcookie);
        } else if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          table = build_key_table(display);
          std::lock_guard lock(table_mutex_);
          table_ = table;
        }
        // The grabbed Escape's own key events: its raw events carry it.
      }
      // Compares states rather than counting requests, so turning the grab on and off again
      // between two passes costs nothing.
      if (want_grab_.load() != grabbed_) grab_escape(display, want_grab_.load());
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if ((fds[1].revents & POLLIN) != 0) {
        // Reading resets the counter to zero; left unread, it would make every later poll return
        // at once. Several wake-ups merge into one.
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        log::error(k_target, "watchdog re-hook FAILED — hotkeys dead until restart",
                   {{"error", "the X server connection was lost"}});
        break;
      }
    }
    if (grabbed_) grab_escape(display, false);
    XCloseDisplay(display);
  }

  std::optional<std::string> display_name_;
  // Not owned: the hook must stay alive from start() until stop() has joined the thread that calls
  // it.
  KeyHook* hook_ = nullptr;
  std::thread thread_;
  int wake_fd_ = -1;
  std::atomic<bool> quit_{false};
  std::atomic<bool> want_grab_{false};
  bool grabbed_ = false;  // hook thread only

  std::mutex table_mutex_;
  KeyTable table_{};

  std::mutex query_mutex_;
  Display* query_display_ = nullptr;
  bool query_failed_ = false;
};

}  // namespace

// The ranges are offsets from their first key: XK_F5 gives 0x70 + 4 = 0x74. Lower and upper case
// letters share one code.
std::optional<std::uint32_t> vk_of_keysym(unsigned long keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<std::uint32_t>(0x41 + (keysym - XK_a));
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<std::uint32_t>(0x41 + (keysym - XK_A));
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<std::uint32_t>(0x30 + (keysym - XK_0));
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<std::uint32_t>(0x70 + (keysym - XK_F1));
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return static_cast<std::uint32_t>(0x60 + (keysym - XK_KP_0));
  switch (keysym) {
    case XK_BackSpace: return 8;
    // ISO_Left_Tab is what many layouts put on Tab with Shift held.
    case XK_Tab: case XK_ISO_Left_Tab: return 9;
    case XK_Return: case XK_KP_Enter: return 13;
    case XK_Pause: return 19;
    case XK_Caps_Lock: return 20;
    case XK_Escape: return 27;
    case XK_space: return 32;
    case XK_Prior: return 33;
    case XK_Next: return 34;
    case XK_End: return 35;
    case XK_Home: return 36;
    case XK_Left: return 37;
    case XK_Up: return 38;
    case XK_Right: return 39;
    case XK_Down: return 40;
    case XK_Print: return 44;
    case XK_Insert: return 45;
    case XK_Delete: return 46;
    case XK_Super_L: return 91;
    case XK_Super_R: return 92;
    case XK_Menu: return 93;
    case XK_KP_Multiply: return 106;
    case XK_KP_Add: return 107;
    case XK_KP_Subtract: return 109;
    case XK_KP_Decimal: return 110;
    case XK_KP_Divide: return 111;
    case XK_Num_Lock: return 144;
    case XK_Scroll_Lock: return 145;
    case XK_Shift_L: return 160;
    case XK_Shift_R: return 161;
    case XK_Control_L: return 162;
    case XK_Control_R: return 163;
    case XK_Alt_L: case XK_Meta_L: return 164;
    case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return 165;
    // These punctuation codes follow the US layout and are chosen by the symbol, not by the key's
    // position; a letter such as ö in that place has no code here.
    case XK_semicolon: return 186;
    case XK_equal: return 187;
    case XK_comma: return 188;
    case XK_minus: return 189;
    case XK_period: return 190;
    case XK_slash: return 191;
    case XK_grave: return 192;
    case XK_bracketleft: return 219;
    case XK_backslash: return 220;
    case XK_bracketright: return 221;
    case XK_apostrophe: return 222;
    case XK_less: return 226;  // the extra key of ISO keyboards
    case XF86XK_AudioMute: return 173;
    case XF86XK_AudioLowerVolume: return 174;
    case XF86XK_AudioRaiseVolume: return 175;
    case XF86XK_AudioNext: return 176;
    case XF86XK_AudioPrev: return 177;
    case XF86XK_AudioStop: return 178;
    case XF86XK_AudioPlay: return 179;
    default: return std::nullopt;
  }
}

// Opens nothing yet: the display is first contacted by start() or by a key state query.
std::unique_ptr<KeySource> make_x11_key_source(std::optional<std::string> display) {
  return std::make_unique<X11KeySource>(std::move(display));
}

std::unique_ptr<KeyHook> make_x11_hotkey_backend(std::optional<std::string> display) {
  return std::make_unique<KeyHook>(make_x11_key_source(std::move(display)));
}

}  // namespace tallowmere::platform::linux_hotkey
