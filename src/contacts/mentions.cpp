/*
 * Finds names of known Slack people in a text and rewrites them as mentions, working on code
 * points so that all positions count characters rather than bytes. The rewrite first turns known
 * tokens into names when readable output is wanted, then marks the stretches that must not be
 * touched, splits the rest into words and looks these up in maps built from the candidates.
 * Replacements are collected in text order and spliced in at the end, so positions stay valid
 * during the scan. The span search is a separate pass over finished text and finds mentions
 * however they came to be there. Maps and results of lookups point into the caller's candidate
 * vector, which must not change meanwhile.
 */
#include "contacts/mentions.h"

#include <algorithm>
#include <unordered_map>

#include <unicode/uchar.h>

#include "contacts/resolver.h"
#include "util/text.h"

namespace tallowmere::contacts {

namespace {

using Chars = std::u32string;
using CandidateList = std::vector<const MentionCandidate*>;

constexpr std::size_t k_none = static_cast<std::size_t>(-1);

// Wider than letters and decimal digits: letter numbers and other numbers such as "½" count too.
bool is_letter_or_digit(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  return u_isUAlphabetic(code) != 0 || u_isdigit(code) != 0 || u_charType(code) == U_LETTER_NUMBER ||
         u_charType(code) == U_OTHER_NUMBER;
}

bool is_broadcast_word(std::string_view lower) { return lower == "here" || lower == "everyone" || lower == "channel"; }
bool is_marker_word(std::string_view lower) { return lower == "at" || lower == "atmention" || lower == "at-mention"; }
bool is_greeting(std::string_view lower) {
  return lower == "hi" || lower == "ok" || lower == "yo" || lower == "hey" || lower == "okay" || lower == "hello";
}

// The two maps from a lower-case name to the candidates carrying it; each
// candidate once per key, in candidate order.
struct NameMaps {
  // Keys of one word: handles, given names and display names without a space.
  std::unordered_map<std::string, CandidateList> single;
  // Keys with a space: display names that contain one, and given plus family name. The rewrite
  // looks up two words at a time, so a display name of three words is reached through the other
  // keys.
  std::unordered_map<std::string, CandidateList> multi;
};

void add_name(std::unordered_map<std::string, CandidateList>& map, std::string key, const MentionCandidate& candidate) {
  auto& list = map[std::move(key)];
  // Without this check a person whose handle and given name are both "ana" would be listed twice
  // under "ana", tie with themselves in pick_unique_best and be dropped as ambiguous.
  for (const auto* present : list) {
    if (present->slack_user_id == candidate.slack_user_id) return;
  }
  list.push_back(&candidate);
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

NameMaps build_name_maps(const std::vector<MentionCandidate>& candidates) {
  NameMaps maps;
  maps.single.reserve(candidates.size() * 3);
  maps.multi.reserve(candidates.size() * 2);
  for (const auto& candidate : candidates) {
    if (present(candidate.handle)) add_name(maps.single, to_lower_full(*candidate.handle), candidate);
    if (present(candidate.given_name)) add_name(maps.single, to_lower_full(*candidate.given_name), candidate);
    if (candidate.display_name.find(' ') == std::string::npos) {
      add_name(maps.single, to_lower_full(candidate.display_name), candidate);
    } else {
      add_name(maps.multi, to_lower_full(candidate.display_name), candidate);
    }
    if (present(candidate.given_name) && present(candidate.family_name)) {
      add_name(maps.multi, to_lower_full(*candidate.given_name) + " " + to_lower_full(*candidate.family_name),
               candidate);
    }
  }
  return maps;
}

// Null stands for both an unknown name and an ambiguous one; the caller treats the two alike.
const MentionCandidate* best_for(const std::unordered_map<std::string, CandidateList>& map, const std::string& key) {
  auto found = map.find(key);
  if (found == map.end()) return nullptr;
  return pick_unique_best(found->second);
}

// For each index, the first index at or after it holding `c` (k_none when
// none). Lets unclosed openers in long texts be handled in one pass.
std::vector<std::size_t> next_index_of(const Chars& chars, char32_t c) {
  // The extra last entry stays k_none, so a caller may ask for the index just past the end. For
  // "a>b" and ">" the result is 1, 1, none, none.
  std::vector<std::size_t> next(chars.size() + 1, k_none);
  for (std::size_t i = chars.size(); i-- > 0;) next[i] = chars[i] == c ? i : next[i + 1];
  return next;
}

// Known tokens "<@id>" (or "<@id|label>") become "@Name"; unknown ones and
// unclosed openers stay as they are.
Chars normalise_tokens(const Chars& chars, const std::vector<MentionCandidate>& candidates) {
  std::unordered_map<std::string, const MentionCandidate*> by_id;
  // If two candidates share an id, emplace keeps the first.
  for (const auto& candidate : candidates) by_id.emplace(candidate.slack_user_id, &candidate);
  const auto next_close = next_index_of(chars, U'>');
  Chars out;
  out.reserve(chars.size());
  for (std::size_t i = 0; i < chars.size();) {
    if (chars[i] != U'<' || i + 1 >= chars.size() || chars[i + 1] != U'@') {
      out.push_back(chars[i++]);
      continue;
    }
    // The opener check ensured that i + 1 is inside the text, so i + 2 is at most the size and
    // still a valid entry of next_close.
    const std::size_t close = next_close[i + 2];
    if (close == k_none) {
      out.push_back(chars[i++]);
      continue;
    }
    Chars id(chars.begin() + static_cast<std::ptrdiff_t>(i + 2), chars.begin() + static_cast<std::ptrdiff_t>(close));
    // A label is cut off before the lookup: "U1|ana" is looked up as "U1".
    if (auto bar = id.find(U'|'); bar != Chars::npos) id.resize(bar);
    std::optional<std::string> replacement;
    // A known person with neither a display name nor a handle yields no text, and the token is
    // then kept like an unknown one.
    if (auto found = by_id.find(u32_to_utf8(id)); found != by_id.end()) replacement = mention_text(*found->second, false);
    if (replacement) {
      out += utf8_to_u32(*replacement);
    } else {
      out.append(chars, i, close + 1 - i);
    }
    i = close + 1;
  }
  return out;
}

// Code spans (``` … ``` or ` … `), e-mail-like runs and existing tokens:
// nothing inside them is ever read as a name.
std::vector<bool> protected_chars(const Chars& chars) {
  const std::size_t n = chars.size();
  std::vector<bool> marked(n, false);
  // Both ends are inclusive, and the end is clipped to the text.
  auto mark = [&](std::size_t from, std::size_t through) {
    for (std::size_t k = from; k <= through && k < n; ++k) marked[k] = true;
  };
  // Code spans.
  {
    const auto next_tick = next_index_of(chars, U'`');
    // Holds the first position at or after each index where three backticks in a row begin.
    std::vector<std::size_t> next_triple(n + 1, k_none);
    for (std::size_t i = n; i-- > 0;) {
      const bool triple = i + 2 < n && chars[i] == U'`' && chars[i + 1] == U'`' && chars[i + 2] == U'`';
      next_triple[i] = triple ? i : next_triple[i + 1];
    }
    for (std::size_t i = 0; i < n;) {
      if (chars[i] != U'`') {
        ++i;
        continue;
      }
      const bool triple = i + 2 < n && chars[i + 1] == U'`' && chars[i + 2] == U'`';
      std::size_t closer_end = k_none;
      if (triple) {
        const std::size_t from = std::min(i + 3, n);
        // The stored index is the closer's first backtick; adding 2 reaches its last, so the whole
        // fence is marked.
        if (next_triple[from] != k_none) closer_end = next_triple[from] + 2;
      } else if (next_tick[i + 1] != k_none) {
        closer_end = next_tick[i + 1];
      }
      if (closer_end == k_none) {
        // An unclosed opener moves on by one backtick only. In "```abc" the first finds no closing
        // fence, the next two then pair up as an empty span, and "abc" stays open to matching.
        ++i;
        continue;
      }
      mark(i, closer_end);
      i = closer_end + 1;
    }
  }
  // E-mail-like runs: name characters, "@", name characters.
  for (std::size_t i = 1; i < n;) {
    if (chars[i] != U'@' || !is_mention_name_char(chars[i - 1])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (start > 0 && is_mention_name_char(chars[start - 1])) --start;
    std::size_t end = i + 1;
    while (end < n && is_mention_name_char(chars[end])) ++end;
    mark(start, end - 1);
    i = end;
  }
  // Existing tokens; an opener without a closer ends this marking.
  if (n >= 2) {
    const auto next_close = next_index_of(chars, U'>');
    for (std::size_t i = 0; i + 1 < n;) {
      if (chars[i] != U'<' || chars[i + 1] != U'@') {
        ++i;
        continue;
      }
      const std::size_t close = next_close[i + 2];
      // No ">" from here on means no later opener can be closed either, so stopping loses nothing.
      if (close == k_none) break;
      mark(i, close);
      i = close + 1;
    }
  }
  return marked;
}

struct Word {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
  std::string text;
  std::string lower;
};

// Splits the unmarked text into runs of name characters; a marked character ends a run just as a
// space does. Full stops and hyphens at the end are left out, so "Ana." gives "Ana" with last at
// 2, but the scan resumes after the whole run. At least one character is kept, so a word is never
// empty.
std::vector<Word> find_words(const Chars& chars, const std::vector<bool>& marked) {
  std::vector<Word> words;
  const std::size_t n = chars.size();
  for (std::size_t i = 0; i < n;) {
    if (marked[i] || !is_mention_name_char(chars[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && !marked[end] && is_mention_name_char(chars[end])) ++end;
    std::size_t last = end - 1;
    while (last > i && (chars[last] == U'-' || chars[last] == U'.')) --last;
    Word word;
    word.first = i;
    word.last = last;
    word.text = u32_to_utf8(std::u32string_view(chars).substr(i, last + 1 - i));
    word.lower = to_lower_full(word.text);
    words.push_back(std::move(word));
    i = end;
  }
  return words;
}

struct Replacement {
  std::size_t from = 0;
  std::size_t through = 0;  // inclusive
  std::string text;
};

}  // namespace

bool is_mention_name_char(char32_t c) {
  if (c == U'\'' || c == U'-' || c == U'.' || c == U'_') return true;
  // ASCII is decided here without the Unicode tables.
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  return is_letter_or_digit(c);
}

std::optional<std::string> mention_text(const MentionCandidate& candidate, bool token_mode) {
  if (token_mode) return "<@" + candidate.slack_user_id + ">";
  const auto name = trim_white_space(candidate.display_name);
  if (!name.empty()) return "@" + std::string(name);
  if (present(candidate.handle)) return "@" + *candidate.handle;
  return std::nullopt;
}

// Finds the top two scores in one pass. A lone candidate wins whatever its score. With 3, 5, 5 the
// best moves from 3 to 5, the runner-up becomes 3 and then 5, and the tie answers null.
const MentionCandidate* pick_unique_best(const std::vector<const MentionCandidate*>& candidates) {
  if (candidates.empty()) return nullptr;
  if (candidates.size() == 1) return candidates.front();
  // The best and the runner-up are all the ordering decides.
  const MentionCandidate* best = nullptr;
  double runner_up = 0;
  bool have_runner_up = false;
  for (const auto* candidate : candidates) {
    if (best == nullptr) {
      best = candidate;
    } else if (candidate->score > best->score) {
      // The old best was at least as high as every other score seen so far, so it is the new
      // runner-up.
      runner_up = best->score;
      have_runner_up = true;
      best = candidate;
    } else if (!have_runner_up || candidate->score > runner_up) {
      runner_up = candidate->score;
      have_runner_up = true;
    }
  }
  return best->score > runner_up ? best : nullptr;
}

MentionRewrite rewrite_slack_mentions(std::string_view text, const std::vector<MentionCandidate>& candidates,
                                      const MentionOptions& options) {
  MentionRewrite result;
  if (text.empty()) return result;

  Chars chars = utf8_to_u32(text);
  bool normalised = false;
  // Must come before the marking below, whose positions refer to the converted text. A name that
  // came from a token is then scanned like a typed "@Name", so it can appear among the matches and
  // count towards the limit.
  if (!options.token_mode && text.find("<@") != std::string_view::npos) {
    chars = normalise_tokens(chars, candidates);
    normalised = true;
  }
  // Without converted tokens the input itself is returned, not a copy that went through code
  // points.
  auto unchanged = [&] { return normalised ? u32_to_utf8(chars) : std::string(text); };

  const auto marked = protected_chars(chars);
  const auto words = find_words(chars, marked);
  if (words.empty()) {
    result.text = unchanged();
    return result;
  }
  const NameMaps maps = build_name_maps(candidates);

  std::vector<Replacement> replacements;
  // Names found after the limit is reached stay as written.
  for (std::size_t i = 0; i < words.size() && replacements.size() < k_max_mentions;) {
    const Word& word = words[i];
    const bool at_sign = word.first > 0 && chars[word.first - 1] == U'@';
    // Only the form with "@" is skipped here; a bare "here" goes on to the lookup like any other
    // word.
    if (at_sign && is_broadcast_word(word.lower)) {
      ++i;
      continue;
    }
    // Looks at the previous word alone, whatever stands between the two. The marker is not part of
    // the replacement and stays in the text.
    const bool after_marker = i > 0 && is_marker_word(words[i - 1].lower);
    const bool explicit_mention = at_sign || after_marker;
    if (options.explicit_only && !explicit_mention) {
      ++i;
      continue;
    }

    const MentionCandidate* candidate = nullptr;
    std::size_t word_count = 1;
    std::size_t last = word.last;
    std::string match_text;
    // The pair must be separated by exactly one space. In "Ana Silva" the first word ends at 2 and
    // the second starts at 4; in "Ana. Silva" it starts at 5, so the full stop prevents a pair.
    // Pairs are tried first because a full name can settle which of two people called Ana is
    // meant.
    if (i + 1 < words.size() && words[i + 1].first == word.last + 2 && chars[word.last + 1] == U' ') {
      candidate = best_for(maps.multi, word.lower + " " + words[i + 1].lower);
      if (candidate != nullptr) {
        word_count = 2;
        last = words[i + 1].last;
        match_text = word.text + " " + words[i + 1].text;
      }
    }
    if (candidate == nullptr) {
      candidate = best_for(maps.single, word.lower);
      if (candidate == nullptr) {
        ++i;
        continue;
      }
      match_text = word.text;
    }

    // A bot's bare name counts only as the first word, or the second after
    // a greeting ("hey deploybot …"): elsewhere it is likely just the word.
    if (candidate->is_bot && !explicit_mention && !(i == 0 || (i == 1 && is_greeting(words[0].lower)))) {
      // Skips the surname of a pair too, so it isn't looked up again as a name of its own.
      i += word_count;
      continue;
    }
    // The person one is writing to is not mentioned by a bare name.
    if (!explicit_mention && options.dm_user_id && *options.dm_user_id == candidate->slack_user_id) {
      i += word_count;
      continue;
    }
    auto replacement = mention_text(*candidate, options.token_mode);
    // Possible in readable mode for someone matched by given name who has a blank display name and
    // no handle.
    if (!replacement) {
      i += word_count;
      continue;
    }
    // The range takes in a typed "@", since the replacement brings its own and would otherwise
    // double it.
    replacements.push_back({at_sign ? word.first - 1 : word.first, last, std::move(*replacement)});
    result.matches.push_back({std::move(match_text), candidate->slack_user_id, candidate->handle, explicit_mention});
    i += word_count;
  }

  if (replacements.empty()) {
    result.text = unchanged();
    return result;
  }
  std::string out;
  out.reserve(text.size() + replacements.size() * 16);
  std::size_t copied = 0;
  const std::u32string_view view(chars);
  // The scan only moves forward, so ranges are ascending and never overlap. For "hi ana!" the
  // range is 3 to 5: "hi " is copied, the mention added, and copying resumes at 6 with "!".
  for (const auto& replacement : replacements) {
    out += u32_to_utf8(view.substr(copied, replacement.from - copied));
    out += replacement.text;
    copied = replacement.through + 1;
  }
  out += u32_to_utf8(view.substr(copied));
  result.text = std::move(out);
  return result;
}

std::vector<std::pair<std::size_t, std::size_t>> mention_spans(std::string_view text,
                                                               const std::vector<MentionCandidate>& candidates) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (text.empty()) return spans;
  std::vector<std::string> names;
  for (const auto& candidate : candidates) {
    const auto display = trim_white_space(candidate.display_name);
    if (!display.empty()) names.push_back(to_lower_full(display));
    if (present(candidate.handle)) names.push_back(to_lower_full(*candidate.handle));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<Chars> ordered;
  ordered.reserve(names.size());
  for (const auto& name : names) ordered.push_back(utf8_to_u32(name));
  // Longest first, so that "@Ana Silva" is covered whole by "ana silva" before the shorter "ana"
  // gets a try.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Chars& a, const Chars& b) { return a.size() > b.size(); });
  // Names grouped by their first character, each group in the order above,
  // so a text full of "@" tries only the names that can fit.
  std::unordered_map<char32_t, std::vector<const Chars*>> by_first;
  for (const auto& name : ordered) {
    if (!name.empty()) by_first[name.front()].push_back(&name);
  }

  const Chars t = utf8_to_u32(text);
  // Names are compared with this lower-case copy, while the "@" and the character after the name
  // are read from the original text.
  const Chars l = utf8_to_u32(to_lower_full(text));
  for (std::size_t j = 0; j < t.size();) {
    if (t[j] != U'@' || j + 1 >= l.size()) {
      ++j;
      continue;
    }
    auto group = by_first.find(l[j + 1]);
    std::size_t fitted = 0;
    if (group != by_first.end()) {
      for (const Chars* name : group->second) {
        const std::size_t n = name->size();
        // Goes on instead of stopping, because the names that follow are the same length or
        // shorter and may still fit.
        if (l.size() < j + 1 + n) continue;
        if (std::u32string_view(l).substr(j + 1, n) != *name) continue;
        const std::size_t after = j + 1 + n;
        // The name must end here: "ana" does not fit "@Anabel". A hyphen or full stop may follow,
        // since only letters and digits block it.
        if (after < t.size() && is_letter_or_digit(t[after])) continue;
        fitted = n;
        break;
      }
    }
    if (fitted == 0) {
      ++j;
      continue;
    }
    // The range includes the "@" and ends one past the name: in "hi @ana silva" the "@" is at 3
    // and nine characters fit, giving 3 and 13.
    spans.emplace_back(j, j + 1 + fitted);
    j += 1 + fitted;
  }
  return spans;
}

MentionPreview slack_mention_preview_of(std::string_view body, std::string_view target,
                                        const std::vector<MentionCandidate>& candidates) {
  MentionPreview preview;
  if (candidates.empty()) {
    preview.text = std::string(body);
    return preview;
  }
  MentionOptions options;
  options.dm_user_id = slack_user_id_of(target);
  options.token_mode = false;
  // For such a target bare names are left alone, and only explicit mentions are rewritten.
  options.explicit_only = is_plain_slack_name(target);
  preview.text = rewrite_slack_mentions(body, candidates, options).text;
  // Searched in the rewritten text so the ranges fit what is shown; they also cover an "@Name" the
  // user typed in full.
  preview.spans = mention_spans(preview.text, candidates);
  return preview;
}

std::pair<std::string, std::size_t> tag_slack_mentions_for_insert(std::string_view text) {
  auto resolver = global_contact_resolver();
  if (!resolver) return {std::string(text), 0};
  const auto candidates = load_slack_mention_candidates(*resolver->store, resolver->store->now(), std::nullopt);
  if (candidates.empty()) return {std::string(text), 0};
  // The default options mean readable names, bare names included, and no conversation partner to
  // leave out.
  auto rewritten = rewrite_slack_mentions(text, candidates, MentionOptions{});
  return {std::move(rewritten.text), rewritten.matches.size()};
}

}  // namespace tallowmere::contacts
