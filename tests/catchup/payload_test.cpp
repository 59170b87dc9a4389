// Reading a catch-up draft's payload: defaults, nulls, the array form, and
// the faults that name the offending key.
#include <gtest/gtest.h>

#include "catchup/payload.h"

namespace tallowmere::catchup {
namespace {

// Feeds literal texts to parse_catchup_payload and checks either the struct it returns or the
// start of its error message. The parser accepts an object or an array of values in field order,
// and the tests take the optional keys, the array form and the faults in turn. They share no
// state, so each text stands alone.
TEST(CatchupPayload, MissingKeysTakeTheirDefaults) {
  auto p = parse_catchup_payload(R"({"channel":"email","draft":"Thanks!","extra":{"x":[1]}})");
  ASSERT_TRUE(p.has_value()) << p.error();
  // The unknown key "extra" is ignored. Members not named in the expected value keep the struct's
  // own defaults, so this compares those as well.
  EXPECT_EQ(*p, (CatchupDraftPayload{.channel = "email", .draft = "Thanks!"}));
  EXPECT_EQ(p->user_state, "pending");
  EXPECT_FALSE(p->local);

  // Null is allowed for these three keys and reads as absent. An empty draft is fine too: the key
  // must be there, but its text may be empty.
  auto nulls = parse_catchup_payload(R"({"channel":"slack","draft":"","tone":null,"inbound_meta":null,"reply_target":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->tone || nulls->inbound_meta || nulls->reply_target);

  // An empty object is not the same as null: it gives a target that is present and holds its
  // defaults.
  auto empty_target = parse_catchup_payload(R"({"channel":"slack","draft":"d","reply_target":{}})");
  ASSERT_TRUE(empty_target.has_value());
  EXPECT_EQ(empty_target->reply_target, CatchupReplyTarget{});

  // Inside reply_target, the unknown key "other" and the null slack_user_id both pass without a
  // fault.
  auto full = parse_catchup_payload(
      R"({"channel":"linear","sender":"Ann","handle":"@ann","inbound":"Ping","inbound_meta":"m","draft":"On it","tone":"warm",)"
      R"("reply_target":{"sendable":true,"linear_issue_id":"ENG-1","slack_user_id":null,"other":5},"user_state":"sent","local":true})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->user_state, "sent");
  EXPECT_TRUE(full->local);
  ASSERT_TRUE(full->reply_target);
  EXPECT_TRUE(full->reply_target->sendable);
  EXPECT_EQ(full->reply_target->linear_issue_id, "ENG-1");
  EXPECT_EQ(full->tone, "warm");
}

TEST(CatchupPayload, ArrayFormFillsFieldsInOrder) {
  // Six values reach as far as the draft: channel, sender, handle, inbound, inbound_meta, draft.
  // Whatever follows may be left off, so user_state falls back to "pending".
  auto short_form = parse_catchup_payload(R"(["email","Ann","","hi",null,"Hello"])");
  ASSERT_TRUE(short_form.has_value()) << short_form.error();
  EXPECT_EQ(short_form->sender, "Ann");
  EXPECT_EQ(short_form->draft, "Hello");
  EXPECT_EQ(short_form->user_state, "pending");

  // The eighth value is the reply target, after the null for tone. It may be an array itself,
  // starting with sendable and then account.
  auto target = parse_catchup_payload(R"(["slack","","","",null,"d",null,[true,"acct"]])");
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_EQ(target->reply_target->account, "acct");

  EXPECT_FALSE(parse_catchup_payload(R"(["email","Ann"])").has_value()) << "the array must reach the draft";
}

TEST(CatchupPayload, FaultsNameTheKey) {
  // With both required keys missing, channel is the one reported. Null is a type fault for keys
  // that merely have a default, such as sender and local, and a repeated key is refused instead of
  // the last one winning. The blank text has an empty prefix, which matches any message, so that
  // row checks just for a failure with a position.
  const struct {
    const char* text;
    const char* fault;  // the start of the reader's message
  } cases[] = {
      {R"({"draft":"x"})", "missing field `channel`"},
      {R"({})", "missing field `channel`"},
      {R"({"channel":"email"})", "missing field `draft`"},
      {R"({"channel":"email","draft":"x","sender":null})", "invalid type: expected string, found null at `sender`"},
      {R"({"channel":"email","draft":"x","local":null})", "invalid type: expected boolean, found null at `local`"},
      {R"({"channel":"email","draft":"x","user_state":null})", "invalid type"},
      {R"({"channel":"email","draft":"x","reply_target":{"sendable":null}})", "invalid type"},
      {R"({"channel":"email","draft":"x","reply_target":"t"})",
       "invalid type: expected struct CatchupReplyTarget, found string"},
      {R"({"channel":"email","draft":"x","draft":"y"})", "duplicate field `draft`"},
      {R"({"channel":"email","draft":"x","reply_target":{"email_to":"a","email_to":"b"}})", "duplicate field `email_to`"},
      {R"("just text")", "invalid type: expected struct CatchupDraftPayload, found string"},
      {"   ", ""},
  };
  for (const auto& tc : cases) {
    auto read = parse_catchup_payload(tc.text);
    ASSERT_FALSE(read.has_value()) << tc.text;
    EXPECT_TRUE(read.error().starts_with(tc.fault)) << tc.text << " -> " << read.error();
    EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace tallowmere::catchup
