/*
 * Recognises text by loading the Tesseract library at run time and calling it through function
 * pointers, and shrinks images by averaging blocks of pixels. The first recognition loads the
 * library and model into one process-wide recogniser; later ones reuse it, or get the same error
 * again if that failed. One mutex covers both loading and recognition, so concurrent callers take
 * turns. The scaling needs none of this and is a separate step: recognize_lines works on the image
 * at the size it is given.
 */
#include "platform/linux/ocr_tesseract.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "util/on_demand.h"
#include "util/text.h"

namespace tallowmere::platform::linux_text {

namespace {

// Tesseract's C interface, the few entry points used here.
struct TessApi {
  void* (*create)() = nullptr;
  void (*destroy)(void*) = nullptr;
  int (*init3)(void*, const char*, const char*) = nullptr;
  void (*set_image)(void*, const unsigned char*, int, int, int, int) = nullptr;
  char* (*get_utf8_text)(void*) = nullptr;
  void (*delete_text)(const char*) = nullptr;
  int (*set_variable)(void*, const char*, const char*) = nullptr;
};

// One recogniser for the process, made on first use: loading the model
// takes far longer than a recognition.
struct Recogniser {
  // Held for a whole recognition, not just for loading, because the image and its result live
  // inside the one shared handle.
  std::mutex mutex;
  bool tried = false;
  std::string error;
  TessApi api;
  void* handle = nullptr;

  // The caller must hold the mutex. `tried` is set before the attempt, so a failure is final for
  // this process and `error` keeps its reason.
  bool ready_locked() {
    if (tried) return handle != nullptr;
    tried = true;
    void* library = dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      error = "Tesseract is not installed (libtesseract.so.5)";
      return false;
    }
    using on_demand::bind;
    if (!bind(library, "TessBaseAPICreate", api.create) || !bind(library, "TessBaseAPIDelete", api.destroy) ||
        !bind(library, "TessBaseAPIInit3", api.init3) || !bind(library, "TessBaseAPISetImage", api.set_image) ||
        !bind(library, "TessBaseAPIGetUTF8Text", api.get_utf8_text) ||
        !bind(library, "TessDeleteText", api.delete_text) || !bind(library, "TessBaseAPISetVariable", api.set_variable)) {
      error = "Tesseract's C interface is incomplete";
      return false;
    }
    void* created = api.create();
    // A null data path lets Tesseract look in its default place, and a nonzero result means that
    // the model did not load.
    if (created == nullptr || api.init3(created, nullptr, "eng") != 0) {
      if (created != nullptr) api.destroy(created);
      error = "Tesseract's English model is missing (tesseract-ocr-eng)";
      return false;
    }
    // Captures are screen pixels, not scans: no dictionary-driven guessing
    // of the screen's resolution.
    api.set_variable(created, "user_defined_dpi", "96");
    handle = created;
    return true;
  }
};

Recogniser& recogniser() {
  static Recogniser* r = new Recogniser();  // lives as long as the process
  return *r;
}

}  // namespace

std::vector<std::uint8_t> scale_to_fit(const std::vector<std::uint8_t>& bgra, int width, int height,
                                       int max_dimension, int* out_width, int* out_height) {
  // Width and height must be positive, since the longer one is the divisor. With a limit of 2600,
  // 5200 x 1000 gives a scale of 0.5 and 2600 x 500; the cap of 1.0 prevents enlarging.
  const double scale = std::min(1.0, static_cast<double>(std::max(max_dimension, 1)) / std::max(width, height));
  const int dw = std::max(1, static_cast<int>(width * scale));
  const int dh = std::max(1, static_cast<int>(height * scale));
  *out_width = dw;
  *out_height = dh;
  if (dw == width && dh == height) return bgra;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  for (int y = 0; y < dh; ++y) {
    const int y0 = y * height / dh;
    // Neighbouring blocks meet without gap or overlap: 5 rows scaled to 2 give rows 0-1 and 2-4.
    // Taking at least one row keeps the divisor `n` above zero.
    const int y1 = std::max(y0 + 1, (y + 1) * height / dh);
    for (int x = 0; x < dw; ++x) {
      const int x0 = x * width / dw;
      const int x1 = std::max(x0 + 1, (x + 1) * width / dw);
      unsigned sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const std::size_t i = (static_cast<std::size_t>(sy) * width + sx) * 4;
          for (int ch = 0; ch < 4; ++ch) sum[ch] += bgra[i + ch];
        }
      }
      const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      const std::size_t o = (static_cast<std::size_t>(y) * dw + x) * 4;
      for (int ch = 0; ch < 4; ++ch) out[o + ch] = static_cast<std::uint8_t>(sum[ch] / n);
    }
  }
  return out;
}

// The buffer must hold width * height * 4 bytes with no padding between rows. An empty image gives
// no lines and does not load the library.
std::expected<std::vector<std::string>, std::string> recognize_lines(const std::uint8_t* bgra, int width, int height) {
  if (width <= 0 || height <= 0) return std::vector<std::string>{};
  // Tesseract reads RGB(A) bytes: swap blue and red once, unscaled.
  std::vector<std::uint8_t> rgba(bgra, bgra + static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  Recogniser& r = recogniser();
  std::lock_guard lock(r.mutex);
  if (!r.ready_locked()) return std::unexpected(r.error);
  r.api.set_image(r.handle, rgba.data(), width, height, 4, width * 4);
  char* text = r.api.get_utf8_text(r.handle);
  if (text == nullptr) return std::unexpected(std::string("recognition failed"));
  // The text belongs to the library, so it is copied and then released with the library's own
  // function.
  std::string all(text);
  r.api.delete_text(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` lets the piece after the last newline through as well: "ab\n" yields "ab", then an empty
  // piece at 3 that is dropped, and `start` becomes 4, which ends the loop.
  while (start <= all.size()) {
    const std::size_t end = std::min(all.find('\n', start), all.size());
    std::string line(trim_white_space(std::string_view(all).substr(start, end - start)));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace tallowmere::platform::linux_text
