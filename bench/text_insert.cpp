// Typing 1,000 characters into a GTK entry with the text backend's XTest
// typist, paired with `xdotool type --delay 0` on the same text; and the
// recognition of a 1920x1080 screen capture, paired with a bare Tesseract
// call on the same pixels. Needs an X server (and, for the typing, the test
// window, which needs a session bus): run under
// `dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_text_insert`.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/linux/ocr_tesseract.h"
#include "platform/linux/text_x11.h"
#include "support/child_process.h"

namespace {

using tallowmere::platform::linux_text::X11Desktop;

// 1,000 characters: words, punctuation and a few letters the keyboard map
// lacks.
std::string thousand_characters() {
  const std::string piece = "Lunch at noon, then the caf\xC3\xA9 review! ";  // 38 characters
  std::string text;
  std::size_t chars = 0;
  while (chars + 38 <= 1000) {
    text += piece;
    chars += 38;
  }
  text += std::string(1000 - chars, 'x');
  return text;
}

// The test window with its text entry focused, once per run.
struct Window {
  Window() : child({TALLOWMERE_BINARY_DIR "/tests/tallowmere-text-window"}, {}) {
    auto ready = child.read_line(std::chrono::seconds(20));
    ok = ready && ready->starts_with("ready ");
    child.write_line("focus filled");
    ok = ok && child.read_line(std::chrono::seconds(20)) == "focused filled";
  }
  tallowmere::test::ChildProcess child;
  bool ok = false;
};

Window& window() {
  static Window* w = new Window();
  return *w;
}

void BM_TypeXTest(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr || !window().ok) return state.SkipWithError("no X display or test window");
  X11Desktop desktop;
  const std::string text = thousand_characters();
  for (auto _ : state) {
    auto typed = desktop.type_text(text);
    if (!typed) return state.SkipWithError(typed.error().c_str());
  }
}
BENCHMARK(BM_TypeXTest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TypeXdotool(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr || !window().ok) return state.SkipWithError("no X display or test window");
  const std::string command = "xdotool type --delay 0 -- '" + thousand_characters() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("xdotool failed");
  }
}
BENCHMARK(BM_TypeXdotool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The whole screen, 1920x1080, with the test window on it.
const tallowmere::platform::linux_text::WindowImage* screen() {
  static std::unique_ptr<tallowmere::platform::linux_text::WindowImage> image = [] {
    (void)window();
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return std::unique_ptr<tallowmere::platform::linux_text::WindowImage>();
    const unsigned long root = DefaultRootWindow(d);
    XCloseDisplay(d);
    X11Desktop desktop;
    auto captured = desktop.capture_window(root);
    return captured ? std::make_unique<tallowmere::platform::linux_text::WindowImage>(std::move(*captured))
                    : std::unique_ptr<tallowmere::platform::linux_text::WindowImage>();
  }();
  return image.get();
}

void BM_OcrRecognizeLines(benchmark::State& state) {
  const auto* image = screen();
  if (image == nullptr) return state.SkipWithError("no screen capture");
  for (auto _ : state) {
    auto lines = tallowmere::platform::linux_text::recognize_lines(image->bgra.data(), image->width, image->height);
    if (!lines) return state.SkipWithError(lines.error().c_str());
    benchmark::DoNotOptimize(lines);
  }
  state.counters["width"] = image->width;
  state.counters["height"] = image->height;
}
BENCHMARK(BM_OcrRecognizeLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Tesseract's own C interface on the same pixels (already RGBA), with an
// engine of its own, initialised outside the timing.
void BM_OcrBareTesseract(benchmark::State& state) {
  const auto* image = screen();
  if (image == nullptr) return state.SkipWithError("no screen capture");
  void* library = dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return state.SkipWithError("no libtesseract.so.5");
  auto create = reinterpret_cast<void* (*)()>(dlsym(library, "TessBaseAPICreate"));
  auto init3 = reinterpret_cast<int (*)(void*, const char*, const char*)>(dlsym(library, "TessBaseAPIInit3"));
  auto set_variable = reinterpret_cast<int (*)(void*, const char*, const char*)>(dlsym(library, "TessBaseAPISetVariable"));
  auto set_image = reinterpret_cast<void (*)(void*, const unsigned char*, int, int, int, int)>(
      dlsym(library, "TessBaseAPISetImage"));
  auto get_text = reinterpret_cast<char* (*)(void*)>(dlsym(library, "TessBaseAPIGetUTF8Text"));
  auto delete_text = reinterpret_cast<void (*)(const char*)>(dlsym(library, "TessDeleteText"));
  void* api = create();
  if (api == nullptr || init3(api, nullptr, "eng") != 0) return state.SkipWithError("no English model");
  set_variable(api, "user_defined_dpi", "96");
  std::vector<std::uint8_t> rgba = image->bgra;
  for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  for (auto _ : state) {
    set_image(api, rgba.data(), image->width, image->height, 4, image->width * 4);
    char* text = get_text(api);
    benchmark::DoNotOptimize(text);
    delete_text(text);
  }
}
BENCHMARK(BM_OcrBareTesseract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
