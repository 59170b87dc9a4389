// Unicode white space of UTF-8 text, as the service client needs it.
#pragma once

#include <string_view>

namespace tallowmere::backend {

// Trims Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);
// The first run of non-white-space characters (empty when there is none).
std::string_view first_word(std::string_view text);

}  // namespace tallowmere::backend
