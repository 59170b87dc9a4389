// Removes the bracketed non-speech tags that the speech model writes
// ("[BLANK_AUDIO]", "(music playing)", ...) and normalises the spacing.
#pragma once

#include <string>
#include <string_view>

namespace tallowmere::transcription {

// Drops every "(...)" or "[...]" group whose content holds one of "blank",
// "silence", "music", "inaudible" or "noise" (ASCII case-insensitive); an
// unclosed group runs to the end of the text. Other groups stay as written.
// Then collapses Unicode white space to single spaces and trims both ends.
// An empty result means nothing was said.
std::string non_speech_filter(std::string_view text);

}  // namespace tallowmere::transcription
