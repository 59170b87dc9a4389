// The rows read what the UI sends the way the UI relies on: required and
// optional keys, integer ranges, records given as objects or arrays, and the
// first failing key named in declaration order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipc/arg_records.h"
#include "ipc/command.h"
#include "ipc/command_table.h"
#include "util/json.h"

namespace tallowmere::ipc {
namespace {

using json::Json;

// The three outcomes are checked with different strictness. Reads only needs every parameter
// accepted, Missing compares the whole error text, and Invalid compares the opening of the text,
// leaving the detail after it free to vary.
enum class Outcome { Reads, Missing, Invalid };

struct Case {
  const char* command;
  const char* payload;  // JSON text
  Outcome outcome;
  // Stays empty for Reads, where no error text is built from it.
  const char* key = "";  // the key the rejection names
};

class RowReading : public ::testing::TestWithParam<Case> {};

// Looks the command up in the real table and passes that row's own parameters to read_args, so a
// changed parameter list shows up here. The row's body is never called, which lets commands with
// side effects be listed without a shell or any state.
TEST_P(RowReading, ReadsOrRejectsAsTheUiExpects) {
  const Case& c = GetParam();
  const TableRow* row = find_table_row(c.command);
  ASSERT_NE(row, nullptr) << c.command;
  auto parsed = json::parse_strict(c.payload);
  // Stops on malformed JSON in the case itself, so that a typing slip is not mistaken for a
  // rejection by the row.
  ASSERT_TRUE(parsed.has_value()) << c.payload;
  const Payload payload(*parsed);
  auto args = read_args(row->name, row->params, payload);
  switch (c.outcome) {
    case Outcome::Reads:
      // The streamed error() is evaluated only when the expectation fails, so it is not called on
      // a result that holds a value.
      EXPECT_TRUE(args.has_value()) << args.error();
      break;
    case Outcome::Missing:
      ASSERT_FALSE(args.has_value());
      // The numbered placeholders let each argument be used twice. For set_binding without its
      // second key the text is "invalid args `binding` for command `set_binding`: command
      // set_binding missing required key binding".
      EXPECT_EQ(args.error(), fmt::format("invalid args `{1}` for command `{0}`: command {0} missing required key {1}",
                                          c.command, c.key));
      break;
    case Outcome::Invalid: {
      ASSERT_FALSE(args.has_value());
      const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command);
      // Searching backwards from position 0 can match only at the start, so this is a "starts
      // with" test. A prefix found later in the text gives a nonzero result and fails.
      EXPECT_EQ(args.error().rfind(prefix, 0), 0u) << args.error();
      // A missing key produces the same prefix as a bad value. Without this check, a row that
      // reported a present but unfit key as missing would still pass as Invalid.
      EXPECT_EQ(args.error().find("missing required key"), std::string::npos) << args.error();
      break;
    }
  }
}

// Range cases sit on the edges: for vk, 4294967295 (2^32 - 1) reads while 4294967296 and -1 do
// not, and since reads up to 2^64 - 1. When several keys are wrong, the expected key is the first
// declared, so cron_update with a numeric name and cronExpr names name. A payload that is null or
// an array has no keys, so its first required key is Missing. A fault inside a record is Invalid
// under the outer key: a binding object without minHoldMs names binding, because that key itself
// is present.
INSTANTIATE_TEST_SUITE_P(
    Rows, RowReading,
    ::testing::Values(
        // Integer ranges.
        Case{"dom_hotkey", R"({"vk":-1,"down":true})", Outcome::Invalid, "vk"},
        Case{"dom_hotkey", R"({"vk":4294967296,"down":true})", Outcome::Invalid, "vk"},
        Case{"dom_hotkey", R"({"vk":4294967295,"down":true})", Outcome::Reads},
        Case{"handoff_frame", R"({"handoffId":"h","since":-1})", Outcome::Invalid, "since"},
        Case{"handoff_frame", R"({"handoffId":"h","since":18446744073709551615})", Outcome::Reads},
        Case{"pick_reply_target", R"({"messageId":"m","candidateIndex":-1})", Outcome::Invalid, "candidateIndex"},
        Case{"billing_auto_refill_set",
             R"({"enabled":true,"thresholdCredits":1.5,"refillCredits":1,"monthlyLimitCents":1})", Outcome::Invalid,
             "thresholdCredits"},
        Case{"billing_auto_refill_set",
             R"({"enabled":true,"thresholdCredits":"5","refillCredits":1,"monthlyLimitCents":1})", Outcome::Invalid,
             "thresholdCredits"},
        Case{"billing_auto_refill_set",
             R"({"enabled":false,"thresholdCredits":-9223372036854775808,"refillCredits":0,"monthlyLimitCents":9223372036854775807})",
             Outcome::Reads},
        // Required keys, read in declaration order.
        Case{"set_binding", R"({"role":"hero"})", Outcome::Missing, "binding"},
        Case{"set_binding", R"({"role":"boss","binding":[65,2,false,50]})", Outcome::Invalid, "role"},
        Case{"set_binding", R"({"role":1,"binding":[65,2,false,50]})", Outcome::Invalid, "role"},
        Case{"set_hud_interactive", R"({"interactive":true})", Outcome::Missing, "approval"},
        Case{"seed_defaults", R"({})", Outcome::Missing, "timezone"},
        Case{"seed_defaults", R"(null)", Outcome::Missing, "timezone"},
        Case{"open_stream", R"({"messageId":"m","sessionId":"s"})", Outcome::Missing, "messages"},
        Case{"log_hang_report", R"({"stamp":"1","body":null})", Outcome::Invalid, "body"},
        Case{"cron_update", R"({"jobId":"j","name":1,"cronExpr":2})", Outcome::Invalid, "name"},
        Case{"resolve_contact_disambiguation", R"(["q","c","id",[]])", Outcome::Missing, "query"},
        // Optional keys: absent and null both mean not given.
        Case{"send_message", R"({"sessionId":"s","body":"b","attachmentIds":null})", Outcome::Reads},
        Case{"send_message", R"({"sessionId":"s","body":"b","attachmentIds":["a",1]})", Outcome::Invalid,
             "attachmentIds"},
        Case{"instance_current", R"({})", Outcome::Reads},
        Case{"instance_current", R"({"wake":null,"state":7})", Outcome::Reads},
        Case{"instance_current", R"({"wake":"yes"})", Outcome::Invalid, "wake"},
        Case{"save_skill", R"({"messageId":"m"})", Outcome::Reads},
        Case{"integrations_authorize_url", R"({"provider":"p"})", Outcome::Reads},
        Case{"resolve_contact", R"({"query":"q","channel":"c","contextHint":null})", Outcome::Reads},
        Case{"pick_reply_target", R"({"messageId":"m","index":2})", Outcome::Reads},
        Case{"pick_reply_target", R"({"messageId":"m"})", Outcome::Reads},
        // JSON and object arguments.
        Case{"upsert_session", R"({"session":null})", Outcome::Reads},
        Case{"upsert_session", R"({})", Outcome::Missing, "session"},
        Case{"update_settings", R"({"patch":[]})", Outcome::Invalid, "patch"},
        Case{"update_settings", R"({"patch":"x"})", Outcome::Invalid, "patch"},
        Case{"update_settings", R"({"patch":{"chat_model":null}})", Outcome::Reads},
        Case{"client_log", R"({"area":"a","event":"e","context":null})", Outcome::Reads},
        Case{"client_log", R"({"area":"a","event":"e","context":{"k":"v"}})", Outcome::Reads},
        Case{"client_log", R"({"area":"a","event":"e","context":{"k":1}})", Outcome::Invalid, "context"},
        Case{"client_log", R"({"area":"a","event":"e","context":["k"]})", Outcome::Invalid, "context"},
        // Records.
        Case{"set_binding", R"({"role":"hero","binding":[65,2,false,50]})", Outcome::Reads},
        Case{"set_binding", R"({"role":"hero","binding":{"vk":65,"modifiers":2,"modifierOnly":false}})",
             Outcome::Invalid, "binding"},
        Case{"set_binding", R"({"role":"hero","binding":[65,2,false,50,1]})", Outcome::Invalid, "binding"},
        Case{"set_binding", R"({"role":"hero","binding":{"vk":4294967296,"modifiers":0,"modifierOnly":true,"minHoldMs":0}})",
             Outcome::Invalid, "binding"},
        Case{"skills_update", R"({"skill":{"id":"a","description":"d"}})", Outcome::Invalid, "skill"},
        Case{"skills_update", R"({"skill":{"id":"a","name":"n","createdFromSessionId":null}})", Outcome::Reads},
        Case{"skills_create", R"({"skill":["a","n","d","i",["t"]]})", Outcome::Reads},
        Case{"skills_create", R"({"skill":{"id":"a","name":"n","triggers":"t"}})", Outcome::Invalid, "skill"},
        Case{"save_roster", R"({"rows":[{"displayName":"A","channel":"slack"}],"userEmail":"e","userPhone":"p"})",
             Outcome::Invalid, "rows"},
        Case{"save_roster", R"({"rows":[],"userEmail":"e","userPhone":"p"})", Outcome::Reads},
        Case{"seed_roster_aliases", R"({"seeds":[["q","slack","c1","Ann",true]]})", Outcome::Reads},
        Case{"seed_roster_aliases",
             R"({"seeds":[{"query":"q","channel":"slack","contactId":"c1","displayName":"Ann","topTallowmere":"yes"}]})",
             Outcome::Invalid, "seeds"},
        // A row without parameters reads nothing, whatever arrives.
        Case{"get_bindings", R"("anything")", Outcome::Reads},
        Case{"tray_open_thread", R"({"sessionId":"  "})", Outcome::Reads}));

// Calls the record readers directly, without a row, to see the values they produce and not just
// whether they accept the input. Each array element has a distinct value or type where possible,
// so swapped fields would show: 65 must land in vk and 2 in modifiers.
TEST(ArgRecords, ArraysMapToFieldsInOrder) {
  auto binding = read_key_binding(Json::array({65, 2, true, 450}));
  ASSERT_TRUE(binding.has_value()) << binding.error();
  EXPECT_EQ(binding->vk, 65u);
  EXPECT_EQ(binding->modifiers, 2u);
  EXPECT_TRUE(binding->modifier_only);
  EXPECT_EQ(binding->min_hold_ms, 450u);

  // The null in third place leaves description unset without shifting the elements after it. The
  // array ends at triggers, so created_at is not supplied and must also come back unset.
  auto skill = read_skill_input(Json::array({"id1", "Name", nullptr, "do it", Json::array({"t1", "t2"})}));
  ASSERT_TRUE(skill.has_value()) << skill.error();
  EXPECT_EQ(skill->name, "Name");
  EXPECT_FALSE(skill->description.has_value());
  EXPECT_EQ(skill->instructions, "do it");
  EXPECT_EQ(skill->triggers, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_FALSE(skill->created_at.has_value());

  // Here the outer array holds an object record, while the row cases above pass a seed as an inner
  // array. Both forms must be accepted by the same reader.
  auto seeds = read_roster_alias_seeds(Json::array(
      {Json{{"query", "q"}, {"channel", "email"}, {"contactId", "c"}, {"displayName", "D"}, {"topTallowmere", false}}}));
  ASSERT_TRUE(seeds.has_value()) << seeds.error();
  // Must stop the test on a wrong size, because the next line indexes the first element.
  ASSERT_EQ(seeds->size(), 1u);
  EXPECT_EQ((*seeds)[0].contact_id, "c");
}

// Record errors have to lead to the faulty field, since the row's own message names just the
// argument. The first three binding fields are valid here, leaving the absent minHoldMs as the
// only possible cause.
TEST(ArgRecords, ErrorsNameTheFieldAndTheElement) {
  auto missing = read_key_binding(Json{{"vk", 1}, {"modifiers", 0}, {"modifierOnly", true}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("`minHoldMs`"), std::string::npos) << missing.error();

  // Elements are counted from zero. The first row is valid and the second has the number 3 as its
  // channel, so the error must say "element 1" and not blame the first row.
  auto rows = read_roster_rows(Json::array({Json{{"displayName", "A"}, {"channel", "c"}, {"handle", "h"}},
                                            Json{{"displayName", "B"}, {"channel", 3}, {"handle", "h"}}}));
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().find("element 1"), std::string::npos) << rows.error();
  EXPECT_NE(rows.error().find("`channel`"), std::string::npos) << rows.error();
}

}  // namespace
}  // namespace tallowmere::ipc
