// Names of known Slack people in a text turned into mentions: tokens
// ("<@U…>") when a draft is sent, readable "@Name" mentions when a text is
// previewed or dictated into Slack. E-mail addresses, code, existing tokens
// and broadcast words stay untouched, and a name becomes a mention only
// when it points at one person clearly enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contacts/slack_identity.h"

namespace tallowmere::contacts {

// At most this many mentions are written into one text.
inline constexpr std::size_t k_max_mentions = 5;

struct MentionMatch {
  std::string text;  // the name as written: one word, or two joined by a space
  std::string slack_user_id;
  std::optional<std::string> handle;
  bool explicit_mention = false;  // after "@" or a marker word ("at …")

  friend bool operator==(const MentionMatch&, const MentionMatch&) = default;
};

struct MentionRewrite {
  std::string text;
  std::vector<MentionMatch> matches;  // in text order
};

struct MentionOptions {
  // The conversation partner of a direct message: never mentioned by a
  // bare name.
  std::optional<std::string> dm_user_id;
  bool token_mode = false;     // "<@id>" rather than "@Name"
  bool explicit_only = false;  // only names after "@" or a marker word
};

// Never fails: whatever cannot be matched stays as written.
MentionRewrite rewrite_slack_mentions(std::string_view text, const std::vector<MentionCandidate>& candidates,
                                      const MentionOptions& options);

// "<@id>" in token mode; else "@" and the trimmed display name, or "@" and
// the handle; none when neither is there.
std::optional<std::string> mention_text(const MentionCandidate& candidate, bool token_mode);
// The one candidate with the strictly highest score; none when the best
// score is shared (the name is ambiguous).
const MentionCandidate* pick_unique_best(const std::vector<const MentionCandidate*>& candidates);
// Letters and digits (Unicode), and ' - . _
bool is_mention_name_char(char32_t c);

// A preview of a Slack text: readable mentions, and the [start, end) code
// point ranges of every "@" followed by a known display name or handle.
struct MentionPreview {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};
MentionPreview slack_mention_preview_of(std::string_view body, std::string_view target,
                                        const std::vector<MentionCandidate>& candidates);
std::vector<std::pair<std::size_t, std::size_t>> mention_spans(std::string_view text,
                                                               const std::vector<MentionCandidate>& candidates);

// Dictated text going into the Slack application: readable mentions of
// every Slack contact, no partner, every word looked at. Answers the text
// to insert and the number of mentions written (0 and the text unchanged
// without a contact book or candidates).
std::pair<std::string, std::size_t> tag_slack_mentions_for_insert(std::string_view text);

}  // namespace tallowmere::contacts
