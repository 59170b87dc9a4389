/*
 * Checks the text filter with a table of inputs and expected outputs, each row run as a
 * parameterised test of its own. The rows cover bracketed and parenthesised groups, groups that
 * are never closed, and runs of white space, which shrink to one space and vanish at either end.
 */
#include <gtest/gtest.h>

#include "transcription/non_speech_filter.h"

namespace tallowmere::transcription {
namespace {

struct FilterCase {
  const char* input;
  const char* expected;
};

class NonSpeechFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(NonSpeechFilter, RemovesNonSpeechTagsAndNormalisesSpacing) {
  EXPECT_EQ(non_speech_filter(GetParam().input), GetParam().expected);
}

// The bracket groups here go whatever they hold, but parentheses go by their content: "(Music
// Playing)" is dropped and "(laughter)" stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, NonSpeechFilter,
    ::testing::Values(FilterCase{"[BLANK_AUDIO]", ""},
                      FilterCase{"hello (Music Playing) world", "hello world"},
                      FilterCase{"(laughter) [NOISE] word", "(laughter) word"},
                      FilterCase{"[ music", ""},
                      FilterCase{"[BLANK]]", "]"},
                      FilterCase{"  a\t\tb \n c  ", "a b c"},
                      FilterCase{"said  (Inaudible words here", "said"},
                      FilterCase{"keep  (unclosed", "keep (unclosed"},
                      // Nesting is not tracked: the first closer ends the group.
                      FilterCase{"a [x (silence] b) c", "a b) c"},
                      // Unicode white space (no-break space, ideographic space) splits words too.
                      FilterCase{"one\u00a0two\u3000three", "one two three"},
                      FilterCase{"caf\u00e9  ok", "caf\u00e9 ok"},
                      FilterCase{"", ""}));

}  // namespace
}  // namespace tallowmere::transcription
