// The wearable's profile values: codec and button bytes, UUID comparison
// and the hexadecimal preview of the log lines.
#include <gtest/gtest.h>

#include "wearable/gatt.h"

namespace tallowmere::wearable {
namespace {

TEST(Gatt, CodecAndButtonBytesMapToTheirVariantsAndNothingElse) {
  EXPECT_EQ(codec_from_byte(1), AudioCodec::Pcm8);
  EXPECT_EQ(codec_from_byte(20), AudioCodec::Opus);
  EXPECT_EQ(codec_from_byte(21), AudioCodec::OpusFs320);
  // The neighbours of the valid bytes and both ends of the range; b stays an int so that a failure
  // prints a number, not a character.
  for (int b : {0, 2, 19, 22, 255}) EXPECT_FALSE(codec_from_byte(static_cast<std::uint8_t>(b))) << b;

  const std::pair<int, const char*> buttons[] = {{1, "tap"}, {2, "doubleTap"}, {3, "long"}, {4, "press"}, {5, "release"}};
  for (const auto& [byte, name] : buttons) EXPECT_EQ(ui_name(*button_from_byte(static_cast<std::uint8_t>(byte))), name);
  // 0 and 6 lie just outside the valid range 1 to 5.
  EXPECT_FALSE(button_from_byte(0));
  EXPECT_FALSE(button_from_byte(6));
}

TEST(Gatt, UuidsCompareWithoutCaseAndPreviewsAreCut) {
  EXPECT_TRUE(same_uuid("19B10001-E8F2-537E-4F6C-D104768A1214", k_audio_data));
  EXPECT_FALSE(same_uuid(k_audio_data, k_codec));
  std::vector<std::uint8_t> bytes(17);
  // The last byte is 16 * 16 = 256, which wraps to 0; being the 17th, it must not show in the
  // preview.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 16);
  EXPECT_EQ(hex_preview(std::span(bytes).first(16)), "00102030405060708090a0b0c0d0e0f0");
  // Up to 16 bytes are shown whole; one more leaves the same 32 digits, followed by an ellipsis
  // and the full byte count.
  EXPECT_EQ(hex_preview(bytes), "00102030405060708090a0b0c0d0e0f0\u2026(17)");
  EXPECT_EQ(hex_preview({}), "");
}

}  // namespace
}  // namespace tallowmere::wearable
