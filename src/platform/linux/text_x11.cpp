// Property reads and screen captures go through the display's XCB side:
// their errors (a window that closed meanwhile) come back with the reply
// instead of reaching Xlib's process-wide error handler, which the desktop
// shell's toolkit turns into an abort. Only XTest and the keyboard-map
// change use Xlib, with values that cannot fail.
#include "platform/linux/text_x11.h"

#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "platform/text.h"
#include "util/text.h"

namespace tallowmere::platform::linux_text {

namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

template <typename T>
struct FreeReply {
  void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A property's bytes, or nothing when the window or property is gone.
std::optional<std::string> read_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                         xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1 << 16), &error));
  std::free(error);
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const int length = xcb_get_property_value_length(reply.get());
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
}

std::optional<std::uint32_t> read_cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type) {
  auto bytes = read_property(c, window, property, type);
  if (!bytes || bytes->size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes->data(), 4);
  return value;
}

xcb_window_t parent_of(xcb_connection_t* c, xcb_window_t window, xcb_window_t* root) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
  if (!tree) return static_cast<xcb_window_t>(XCB_WINDOW_NONE);
  *root = tree->root;
  return tree->parent;
}

// The keysym that types a character, or NoSymbol for the characters no key
// produces (NUL and the other controls).
KeySym keysym_of(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return NoSymbol;
  if (c < 0x100) return c;  // Latin-1 keysyms are the code points
  return 0x01000000 | c;
}

}  // namespace

// Key codes that the keyboard map leaves empty, lent to characters it
// lacks. They are handed out in turn so that a key code is not mapped
// again while a slow application may still be reading its previous press.
struct X11Desktop::Keyboard {
  int min_keycode = 0;
  int max_keycode = 0;
  std::vector<unsigned int> spare;
  std::size_t next_spare = 0;
  std::map<KeySym, unsigned int> lent;  // keysym → spare key code
  unsigned int shift = 0;
  unsigned int control = 0;
  unsigned int left = 0;
  unsigned int v = 0;
};

X11Desktop::X11Desktop(std::optional<std::string> display) {
  Display* d = XOpenDisplay(display ? display->c_str() : nullptr);
  if (d == nullptr) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    return;
  }
  display_ = d;
  auto keyboard = std::make_unique<Keyboard>();
  XDisplayKeycodes(d, &keyboard->min_keycode, &keyboard->max_keycode);
  int per = 0;
  const int count = keyboard->max_keycode - keyboard->min_keycode + 1;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(keyboard->min_keycode), count, &per);
  if (map != nullptr) {
    for (int k = 0; k < count; ++k) {
      bool empty = true;
      for (int j = 0; j < per; ++j) empty = empty && map[k * per + j] == NoSymbol;
      if (empty) keyboard->spare.push_back(static_cast<unsigned int>(keyboard->min_keycode + k));
    }
    XFree(map);
  }
  keyboard->shift = XKeysymToKeycode(d, XK_Shift_L);
  keyboard->control = XKeysymToKeycode(d, XK_Control_L);
  keyboard->left = XKeysymToKeycode(d, XK_Left);
  keyboard->v = XKeysymToKeycode(d, XK_v);
  keyboard_ = std::move(keyboard);
}

X11Desktop::~X11Desktop() {
  if (display_ == nullptr) return;
  std::lock_guard lock(mutex_);
  restore_spare_keycodes();
  XCloseDisplay(as_display(display_));
}

unsigned long X11Desktop::active_window() {
  std::lock_guard lock(mutex_);
  if (display_ == nullptr) return 0;
  xcb_connection_t* c = XGetXCBConnection(as_display(display_));
  const xcb_window_t root = DefaultRootWindow(as_display(display_));
  const xcb_atom_t net_active = intern(c, "_NET_ACTIVE_WINDOW");
  if (auto active = read_cardinal(c, root, net_active, XCB_ATOM_WINDOW); active && *active != 0) return *active;
  // No window manager (or one without the hint): the focus window's
  // top-level ancestor.
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == static_cast<xcb_window_t>(XCB_INPUT_FOCUS_POINTER_ROOT)) return 0;
  xcb_window_t window = focus->focus;
  if (window == root) return 0;
  for (int depth = 0; depth < 64; ++depth) {
    xcb_window_t tree_root = XCB_WINDOW_NONE;
    const xcb_window_t parent = parent_of(c, window, &tree_root);
    if (parent == XCB_WINDOW_NONE) return 0;
    if (parent == tree_root) return window;
    window = parent;
  }
  return 0;
}

std::optional<pid_t> X11Desktop::window_pid(unsigned long window) {
  std::lock_guard lock(mutex_);
  if (display_ == nullptr || window == 0) return std::nullopt;
  xcb_connection_t* c = XGetXCBConnection(as_display(display_));
  auto pid = read_cardinal(c, static_cast<xcb_window_t>(window), intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::optional<std::string> X11Desktop::window_title(unsigned long window) {
  std::lock_guard lock(mutex_);
  if (display_ == nullptr || window == 0) return std::nullopt;
  xcb_connection_t* c = XGetXCBConnection(as_display(display_));
  const auto w = static_cast<xcb_window_t>(window);
  auto title = read_property(c, w, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"));
  if (!title) title = read_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
  if (!title) return std::nullopt;
  std::string trimmed(trim_white_space(utf8_lossy(*title)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<WindowImage> X11Desktop::capture_window(unsigned long window) {
  std::lock_guard lock(mutex_);
  if (display_ == nullptr || window == 0) return std::nullopt;
  xcb_connection_t* c = XGetXCBConnection(as_display(display_));
  const auto w = static_cast<xcb_window_t>(window);
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  if (!geometry || geometry->width == 0 || geometry->height == 0) return std::nullopt;
  const xcb_window_t root = geometry->root;
  Reply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr));
  Reply<xcb_get_geometry_reply_t> screen(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
  if (!at || !screen) return std::nullopt;
  // What the screen shows there, clipped to the screen.
  const int x = std::max<int>(0, at->dst_x);
  const int y = std::max<int>(0, at->dst_y);
  const int width = std::min<int>(at->dst_x + geometry->width, screen->width) - x;
  const int height = std::min<int>(at->dst_y + geometry->height, screen->height) - y;
  if (width <= 0 || height <= 0) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u),
      &error));
  std::free(error);
  if (!image) return std::nullopt;
  const std::size_t bytes = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  const std::size_t needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  // Depth 24 and 32 screens use four bytes a pixel (blue, green, red, pad).
  if (bytes < needed) return std::nullopt;
  WindowImage out;
  out.width = width;
  out.height = height;
  out.bgra.assign(xcb_get_image_data(image.get()), xcb_get_image_data(image.get()) + needed);
  for (std::size_t i = 3; i < out.bgra.size(); i += 4) out.bgra[i] = 255;
  return out;
}

bool X11Desktop::fake_key(unsigned int keycode, bool down) {
  if (keycode == 0) return false;
  return XTestFakeKeyEvent(as_display(display_), keycode, down ? True : False, CurrentTime) != 0;
}

unsigned int X11Desktop::keycode_for(unsigned long keysym) {
  Display* d = as_display(display_);
  // A key that types it without a modifier.
  const KeyCode existing = XKeysymToKeycode(d, keysym);
  if (existing != 0 && XkbKeycodeToKeysym(d, existing, 0, 0) == keysym) return existing;
  if (auto lent = keyboard_->lent.find(keysym); lent != keyboard_->lent.end()) return lent->second;
  if (keyboard_->spare.empty()) return 0;
  const unsigned int keycode = keyboard_->spare[keyboard_->next_spare];
  keyboard_->next_spare = (keyboard_->next_spare + 1) % keyboard_->spare.size();
  std::erase_if(keyboard_->lent, [keycode](const auto& entry) { return entry.second == keycode; });
  // The same keysym on both levels, so a held Shift changes nothing.
  KeySym both[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, static_cast<int>(keycode), 2, both, 1);
  keyboard_->lent[keysym] = keycode;
  return keycode;
}

void X11Desktop::restore_spare_keycodes() {
  if (display_ == nullptr || !keyboard_ || keyboard_->lent.empty()) return;
  for (const auto& [keysym, keycode] : keyboard_->lent) {
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(as_display(display_), static_cast<int>(keycode), 1, none, 1);
  }
  keyboard_->lent.clear();
  XSync(as_display(display_), False);
}

std::expected<void, std::string> X11Desktop::type_text(std::string_view text) {
  if (display_ == nullptr) return std::unexpected(std::string("no X display"));
  const unsigned long target = active_window();
  std::lock_guard lock(mutex_);
  Display* d = as_display(display_);
  // Spare key codes lent to the previous text are given back only now: an
  // application reads a key's symbol when it handles the press, possibly
  // long after the press was sent.
  restore_spare_keycodes();
  const std::u32string characters = utf8_to_u32(text);
  std::size_t units_in_batch = 0;
  std::size_t sent = 0;
  std::size_t asked = 0;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const char32_t c = characters[i];
    const std::size_t units = c > 0xFFFF ? 2 : 1;
    if (units_in_batch + units > k_type_batch_units) {
      XSync(d, False);
      units_in_batch = 0;
      // The keystrokes follow the window they were meant for: once another
      // window is in front, nothing more is typed.
      mutex_.unlock();
      const unsigned long now = active_window();
      mutex_.lock();
      if (now != target) return std::unexpected(fmt::format("the focus moved after {} of {} characters", i, characters.size()));
    }
    units_in_batch += units;
    if (c == U'\r' && i + 1 < characters.size() && characters[i + 1] == U'\n') continue;  // one Return for CR LF
    const KeySym keysym = keysym_of(c);
    if (keysym == NoSymbol) continue;
    const unsigned int keycode = keycode_for(keysym);
    asked += 2;
    if (fake_key(keycode, true)) ++sent;
    if (fake_key(keycode, false)) ++sent;
    if (sent != asked) {
      XSync(d, False);
      return std::unexpected(fmt::format("XTest injected {}/{} events", sent, asked));
    }
  }
  XSync(d, False);
  return {};
}

bool X11Desktop::select_back_chars(std::size_t n) {
  if (n == 0) return false;
  std::lock_guard lock(mutex_);
  if (display_ == nullptr) return false;
  bool ok = fake_key(keyboard_->shift, true);
  for (std::size_t i = 0; i < n && ok; ++i) ok = fake_key(keyboard_->left, true) && fake_key(keyboard_->left, false);
  ok = fake_key(keyboard_->shift, false) && ok;
  XSync(as_display(display_), False);
  return ok;
}

bool X11Desktop::paste() {
  std::lock_guard lock(mutex_);
  if (display_ == nullptr) return false;
  const bool ok = fake_key(keyboard_->control, true) && fake_key(keyboard_->v, true) && fake_key(keyboard_->v, false) &&
                  fake_key(keyboard_->control, false);
  XSync(as_display(display_), False);
  return ok;
}

std::optional<std::string> process_executable(pid_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (error || target.empty()) return std::nullopt;
  std::string path = target.string();
  // A replaced executable reads "/path (deleted)"; the name is still right.
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return path;
}

}  // namespace tallowmere::platform::linux_text
