/*
 * Walks the user's terms once in their given order, cleaning each, dropping unusable ones and
 * charging the rest against a running length, so that earlier terms win when a limit is reached,
 * and then joins the survivors.
 */
#include "dictation/vocabulary.h"

#include <algorithm>

#include "util/text.h"

namespace tallowmere::dictation {

namespace {

constexpr std::size_t k_max_terms = 100;
constexpr std::size_t k_max_term_units = 40;
constexpr std::size_t k_max_list_units = 1498;

std::string without_controls(std::string_view term) {
  std::u32string cps = utf8_to_u32(term);
  for (char32_t& c : cps) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  return u32_to_utf8(cps);
}

}  // namespace

std::optional<std::string> glossary_prompt(const std::vector<std::string>& terms) {
  std::vector<std::string> accepted;
  std::size_t total = 0;
  for (const std::string& raw : terms) {
    const std::string cleaned = without_controls(raw);
    // Trimming comes after control characters have become blanks, so a term made only of tabs ends
    // up empty and is skipped.
    const std::string term(trim_white_space(cleaned));
    if (term.empty()) continue;
    if (std::ranges::find(accepted, term) != accepted.end()) continue;
    const std::size_t units = utf16_length(term);
    if (units > k_max_term_units) continue;
    // The list ends at the first term that does not fit, even when a later,
    // shorter one would.
    if (accepted.size() >= k_max_terms || total + units > k_max_list_units) break;
    accepted.push_back(term);
    // The 2 is the ", " between terms: after terms of 5 and 7 units the total is 16, so a third of
    // 4 is checked as 20, exactly the length of the three joined.
    total += units + 2;
  }
  if (accepted.empty()) return std::nullopt;
  std::string prompt = "Glossary: ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) prompt += ", ";
    prompt += accepted[i];
  }
  prompt += ".";
  return prompt;
}

}  // namespace tallowmere::dictation
