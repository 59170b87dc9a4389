// Text recognition with Tesseract's English model. The library is opened
// on first use, not at start: it brings a long list of libraries of its own
// that most runs never need.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tallowmere::platform::linux_text {

// The longer side of an image handed to the recogniser; larger captures are
// scaled down (never up) to fit.
inline constexpr int k_ocr_max_dimension = 2600;

// The lines of text found in a top-down BGRA image, in reading order, blank
// lines left out. Fails when Tesseract or its English model is missing.
std::expected<std::vector<std::string>, std::string> recognize_lines(const std::uint8_t* bgra, int width, int height);

// Area-average scaling of a BGRA image so that its longer side is at most
// `max_dimension` (each side at least 1).
std::vector<std::uint8_t> scale_to_fit(const std::vector<std::uint8_t>& bgra, int width, int height,
                                       int max_dimension, int* out_width, int* out_height);

}  // namespace tallowmere::platform::linux_text
