// The dictation glossary: the user's terms turned into the prompt that the
// transcription engine starts from, so that names and jargon come out
// spelled as the user spells them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallowmere::dictation {

// "Glossary: a, b, c." of the usable terms: control characters become
// blanks, terms are trimmed, blank and repeated terms and terms over 40
// UTF-16 units are skipped, and the list stops at 100 terms or before the
// first term that would take it past 1498 units. None without a term.
std::optional<std::string> glossary_prompt(const std::vector<std::string>& terms);

}  // namespace tallowmere::dictation
