// Names in Slack texts becoming mentions, and the preview's highlight
// ranges, over fixed candidate lists (no store needed).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "contacts/mentions.h"

namespace tallowmere::test {
namespace {

using contacts::MentionCandidate;

// Runs the mention rewriter over small hand-built candidate lists and checks the new text, the
// matches and the highlight ranges. Most rows pass through one table: a set name gives the
// candidates, the row's flags become the options, and the results are flattened to short strings
// so that a row can state them as literals. Highlight ranges are computed from the rewritten text,
// so the rewrite has to run first. The later tests cover the preview's choice of options, very
// long or broken input, and the choice between several candidates for one name.
MentionCandidate candidate(std::string id, std::string display, std::optional<std::string> handle,
                           std::optional<std::string> given, std::optional<std::string> family, double score,
                           bool bot = false) {
  return {std::move(id), std::move(display), std::move(handle), std::move(given), std::move(family), score, bot};
}

// Shared by most sets and copied wherever a test needs another score or id, so a change here moves
// the expected text and ranges of many rows.
const MentionCandidate k_alex = candidate("U1", "Alex Smith", "asmith", "Alex", "Smith", 1);

// A misspelt set name is recorded as a failure and yields an empty list. ADD_FAILURE is used
// because the fatal FAIL() cannot stand in a function that returns a value.
std::vector<MentionCandidate> candidate_set(std::string_view name) {
  if (name == "alex") return {k_alex};
  if (name == "alex-leads") {
    // Score 2 against 1 makes U1 the single best "Alex", so "@Alex" becomes "<@U1>".
    auto first = k_alex;
    first.score = 2;
    return {first, candidate("U2", "Alex Jones", std::nullopt, "Alex", "Jones", 1)};
  }
  // Both score 1, so "@Alex" has no single best and stays as written. "@asmith" still resolves in
  // this set, because only U1 has that handle.
  if (name == "alex-tied") return {k_alex, candidate("U2", "Alex Jones", std::nullopt, "Alex", "Jones", 1)};
  if (name == "bot") return {candidate("U9", "deploybot", std::nullopt, std::nullopt, std::nullopt, 0, true)};
  // The given names "Here" and "Everyone" are there on purpose: "@here" and "@Everyone" must stay
  // untouched even when a candidate could claim them.
  if (name == "broadcast") {
    return {k_alex, candidate("U3", "Here Person", std::nullopt, "Here", "Person", 1),
            candidate("U4", "Everyone Else", std::nullopt, "Everyone", "Else", 1)};
  }
  ADD_FAILURE() << "unknown candidate set " << name;
  return {};
}

// One explicit match reads "Alex>U1!", a bare one "Alex>U1". The text is what the match reports,
// in its own spelling, and no matches give an empty string.
std::string describe(const std::vector<contacts::MentionMatch>& matches) {
  std::string out;
  for (const auto& m : matches) {
    if (!out.empty()) out += ", ";
    out += m.text + ">" + m.slack_user_id + (m.explicit_mention ? "!" : "");
  }
  return out;
}

// Ranges are half-open and joined without a separator: "@Alex Smith" at the start has 11
// characters and reads "[0,11]".
std::string describe(const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::string out;
  for (const auto& [start, end] : spans) out += fmt::format("[{},{}]", start, end);
  return out;
}

// Names for the two neighbouring bools of a row, which would be easy to swap unnoticed as plain
// true and false.
constexpr bool k_token = true, k_readable = false;
constexpr bool k_explicit_only = true, k_every_word = false;

struct Case {
  const char* set;
  const char* text;
  bool token_mode;
  bool explicit_only;
  const char* dm;  // "" for none
  const char* expected;
  const char* matches;  // "name>id", "!" when explicit
  // Null skips the check, while "" demands that there are no ranges at all.
  const char* spans;    // checked when not null: highlight ranges of the result
};

// Token mode writes "<@U1>", readable mode "@Alex Smith", and readable mode also turns known
// tokens into names. The rows pin limits that are easy to lose: six "@Alex" give five replacements
// and leave the sixth, code spans and mail addresses stay as they are, and a bot's bare name
// counts at the start or after "hey" but not after "please". In the row with "Grüße" the range
// starts at 9, counted in characters; in UTF-8 bytes it would be 11.
TEST(SlackMentions, RewriteTable) {
  const Case cases[] = {
      {"alex", "ping @Alex", k_token, k_explicit_only, "", "ping <@U1>", "Alex>U1!", nullptr},
      {"alex", "ping Alex", k_token, k_explicit_only, "", "ping Alex", "", nullptr},
      {"alex", "ping Alex", k_token, k_every_word, "", "ping <@U1>", "Alex>U1", nullptr},
      {"alex", "at Alex please", k_token, k_explicit_only, "", "at <@U1> please", "Alex>U1!", nullptr},
      {"alex", "@Alex Smith, hi", k_token, k_explicit_only, "", "<@U1>, hi", "Alex Smith>U1!", nullptr},
      {"alex", "@alex smith", k_token, k_explicit_only, "", "<@U1>", "alex smith>U1!", nullptr},
      {"alex", "@asmith", k_readable, k_explicit_only, "", "@Alex Smith", "asmith>U1!", "[0,11]"},
      {"alex", "mail alex@example.com or Alex@x.io", k_token, k_every_word, "", "mail alex@example.com or Alex@x.io",
       "", nullptr},
      {"alex", "run `Alex` and ```@Alex Smith``` now", k_token, k_every_word, "",
       "run `Alex` and ```@Alex Smith``` now", "", nullptr},
      {"alex", "nested ``` `Alex` ``` done", k_token, k_every_word, "", "nested ``` `Alex` ``` done", "", nullptr},
      {"alex", "unclosed `@Alex", k_token, k_explicit_only, "", "unclosed `<@U1>", "Alex>U1!", nullptr},
      {"alex", "hi <@U1> again", k_token, k_every_word, "", "hi <@U1> again", "", nullptr},
      {"alex", "<@U1> said hi", k_readable, k_explicit_only, "", "@Alex Smith said hi", "Alex Smith>U1!", "[0,11]"},
      {"alex", "<@U1|alex> ok", k_readable, k_explicit_only, "", "@Alex Smith ok", "Alex Smith>U1!", "[0,11]"},
      {"alex", "<@U77> hi", k_token, k_every_word, "", "<@U77> hi", "", nullptr},
      {"alex", "<@U77> hi", k_readable, k_every_word, "", "<@U77> hi", "", ""},
      {"alex", "<@ Alex", k_readable, k_every_word, "", "<@ @Alex Smith", "Alex>U1", "[3,14]"},
      {"broadcast", "@here and @Everyone", k_token, k_explicit_only, "", "@here and @Everyone", "", nullptr},
      {"alex-leads", "@Alex", k_token, k_explicit_only, "", "<@U1>", "Alex>U1!", nullptr},
      {"alex-tied", "@Alex", k_token, k_explicit_only, "", "@Alex", "", nullptr},
      {"bot", "deploybot run tests", k_token, k_every_word, "", "<@U9> run tests", "deploybot>U9", nullptr},
      {"bot", "hey deploybot run", k_token, k_every_word, "", "hey <@U9> run", "deploybot>U9", nullptr},
      {"bot", "please deploybot run", k_token, k_every_word, "", "please deploybot run", "", nullptr},
      {"bot", "please @deploybot run", k_token, k_every_word, "", "please <@U9> run", "deploybot>U9!", nullptr},
      {"alex", "thanks Alex", k_token, k_every_word, "U1", "thanks Alex", "", nullptr},
      {"alex", "thanks @Alex", k_token, k_every_word, "U1", "thanks <@U1>", "Alex>U1!", nullptr},
      {"alex", "@Alex @Alex @Alex @Alex @Alex @Alex", k_token, k_explicit_only, "",
       "<@U1> <@U1> <@U1> <@U1> <@U1> @Alex", "Alex>U1!, Alex>U1!, Alex>U1!, Alex>U1!, Alex>U1!", nullptr},
      {"alex", "@Alex.", k_token, k_explicit_only, "", "<@U1>.", "Alex>U1!", nullptr},
      {"alex", "", k_readable, k_explicit_only, "", "", "", ""},
      {"alex-tied", "@asmith and @Alex", k_readable, k_explicit_only, "", "@Alex Smith and @Alex", "asmith>U1!",
       "[0,11]"},
      {"alex", "Grüße an @ALEX, café", k_readable, k_explicit_only, "", "Grüße an @Alex Smith, café", "ALEX>U1!",
       "[9,20]"},
  };
  for (const auto& c : cases) {
    // The expectations below do not stop the loop, so each failure needs its row named. The {:?}
    // form quotes and escapes the text, which keeps blanks and empty strings visible.
    SCOPED_TRACE(fmt::format("{} / {:?} token={} explicit_only={}", c.set, c.text, c.token_mode, c.explicit_only));
    const auto candidates = candidate_set(c.set);
    contacts::MentionOptions options;
    // For "" the option keeps its default, which stands for no direct message partner, instead of
    // being set to an empty id.
    if (*c.dm != '\0') options.dm_user_id = c.dm;
    options.token_mode = c.token_mode;
    options.explicit_only = c.explicit_only;
    const auto rewrite = contacts::rewrite_slack_mentions(c.text, candidates, options);
    EXPECT_EQ(rewrite.text, c.expected);
    EXPECT_EQ(describe(rewrite.matches), c.matches);
    if (c.spans != nullptr) {
      // Uses the rewritten text, not the input: "@asmith" has 7 characters, yet its range is
      // [0,11], the length of "@Alex Smith".
      EXPECT_EQ(describe(contacts::mention_spans(rewrite.text, candidates)), c.spans);
    }
  }
}

// The target alone decides the mode. In the first row "ask Alex or " takes 12 characters and the
// bare name stays, so the only range is 12 to 12 + 11 = 23.
TEST(SlackMentions, PreviewReadsPartnerAndExplicitnessFromTheTarget) {
  const auto candidates = candidate_set("alex");
  struct Row {
    const char* target;
    const char* body;
    const char* text;
    const char* spans;
  };
  const Row rows[] = {
      // A person's name as the target: only explicit names are looked at.
      {"Alex Smith", "ask Alex or @asmith", "ask Alex or @Alex Smith", "[12,23]"},
      // A channel: every word is.
      {"#general", "ask Alex", "ask @Alex Smith", "[4,15]"},
      // A direct message to Alex: his bare name stays.
      {" U1ABCDEFG ", "thanks Alex", "thanks Alex", ""},
  };
  auto partner = k_alex;
  // The id must equal the one in the third row's target, which has blanks around it, or Alex would
  // not be taken for the partner and his bare name would be rewritten.
  partner.slack_user_id = "U1ABCDEFG";
  for (const auto& row : rows) {
    const auto preview = contacts::slack_mention_preview_of(row.body, row.target, {partner});
    EXPECT_EQ(preview.text, row.text) << row.target;
    EXPECT_EQ(describe(preview.spans), row.spans) << row.target;
  }
  // With no target and no candidates the body comes back unchanged.
  EXPECT_EQ(contacts::slack_mention_preview_of("@asmith", "", {}).text, "@asmith");
}

TEST(SlackMentions, HostileTextsEndWithoutChangingWhatCannotMatch) {
  const auto candidates = candidate_set("alex");
  contacts::MentionOptions readable;
  // Openers that never close, at 100,000 characters each: each must finish
  // in one pass and leave the text as it was.
  for (const std::string unit : {"<@", "`", "```", "a@", "@"}) {
    // Whole units are appended, so the text may run slightly past the limit: "```" ends at 100,002
    // characters.
    std::string text;
    while (text.size() < 100'000) text += unit;
    const auto rewrite = contacts::rewrite_slack_mentions(text, candidates, readable);
    EXPECT_EQ(rewrite.text, text) << unit;
    EXPECT_TRUE(rewrite.matches.empty()) << unit;
    EXPECT_TRUE(contacts::mention_spans(text, candidates).empty()) << unit;
  }
  // Broken UTF-8 around a name: the bytes become replacement characters,
  // never part of a name, and the name is still found.
  const auto broken = contacts::rewrite_slack_mentions("\xff@Alex \xc3", candidates, readable);
  // "\xef\xbf\xbd" is U+FFFD in UTF-8. The lone 0xff and the cut-off lead byte 0xc3 each become
  // one such character.
  EXPECT_EQ(broken.text, "\xef\xbf\xbd@Alex Smith \xef\xbf\xbd");
}

// The result is one of the pointers handed in, so the checks compare addresses. An empty list
// gives null, and so does a tie for the top score.
TEST(SlackMentions, UniqueBestNeedsAStrictlyHigherScore) {
  const auto a = candidate("A", "A", std::nullopt, std::nullopt, std::nullopt, 1);
  const auto b = candidate("B", "B", std::nullopt, std::nullopt, std::nullopt, 3);
  const auto c = candidate("C", "C", std::nullopt, std::nullopt, std::nullopt, 3);
  EXPECT_EQ(contacts::pick_unique_best({}), nullptr);
  EXPECT_EQ(contacts::pick_unique_best({&a}), &a);
  EXPECT_EQ(contacts::pick_unique_best({&a, &b}), &b);
  // The two threes are kept apart by a lower score, so the tie must be noticed even when the equal
  // scores are not neighbours.
  EXPECT_EQ(contacts::pick_unique_best({&b, &a, &c}), nullptr);
  auto nameless = candidate("U5", "  ", std::nullopt, std::nullopt, std::nullopt, 0);
  // A display name of blanks counts as missing, and without a handle there is nothing readable to
  // write. The token form below needs only the id.
  EXPECT_EQ(contacts::mention_text(nameless, false), std::nullopt);
  nameless.handle = "nh";
  EXPECT_EQ(contacts::mention_text(nameless, false), "@nh");
  EXPECT_EQ(contacts::mention_text(nameless, true), "<@U5>");
}

}  // namespace
}  // namespace tallowmere::test
