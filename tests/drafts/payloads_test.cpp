// Draft payloads as the send reads them, and the send requests built from
// them: what is left out and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "drafts/payloads.h"
#include "drafts/send_call.h"

namespace tallowmere::test {
namespace {

using drafts::DraftSendRequest;

// Exercises the steps of a send that need no service, with text or plain values going in and
// results compared directly. A stored payload is read into a struct or gives an error text, the
// struct is turned into a DraftSendRequest or a refusal, and send_request_body then joins that
// request with the message text and booking chips into the JSON to post. The last step back is
// send_outcome_of, which judges a reply by its status and body. Two small helpers, for optional
// text and for Slack workspace ids, are tested on their own.
TEST(DraftPayloads, ReadingFaultsNameTheFieldOrTheStructure) {
  struct Case {
    std::string what;
    int type;  // 0 plain draft, 1 e-mail, 2 Slack
    std::string text;
    std::string error_start;  // empty: reads
  };
  // Missing fields are reported in declaration order, so a plain draft lacking both channel and
  // recipient is faulted for channel. The proposals may lack everything and still read, since a
  // missing recipient is dealt with when the request is built. Null is accepted for optional
  // values such as recipientHandle and to, but not for the list cc.
  const Case cases[] = {
      {"plain: channel is missed first", 0, R"({"body":"b"})", "missing field `channel`"},
      {"plain: then recipient", 0, R"({"channel":"slack","body":"b"})", "missing field `recipient`"},
      {"plain: then body", 0, R"({"channel":"slack","recipient":"r"})", "missing field `body`"},
      {"plain: null is no string", 0, R"({"channel":null,"recipient":"r","body":"b"})",
       "invalid type: expected string, found null at `channel`"},
      {"plain: handle may be null", 0, R"({"channel":"slack","recipient":"r","recipientHandle":null,"body":""})", ""},
      {"plain: a key twice", 0, R"({"channel":"slack","recipient":"r","body":"a","body":"b"})",
       "duplicate field `body`"},
      {"plain: not a structure", 0, R"("hello")", "invalid type: expected struct DraftPayload, found string"},
      {"plain: array form", 0, R"(["email","Sam",null,"Hi"])", ""},
      {"e-mail: everything missing", 1, R"({})", ""},
      {"e-mail: to null", 1, R"({"to":null})", ""},
      {"e-mail: cc null", 1, R"({"cc":null})", "invalid type: expected a list, found null at `cc`"},
      {"e-mail: a recipient that is no structure", 1, R"({"to":"a@b.c"})",
       "invalid type: expected struct EmailRecipientWire, found string at `to`"},
      {"e-mail: a copy that is no structure", 1, R"({"cc":[5]})",
       "invalid type: expected struct EmailRecipientWire, found number"},
      {"e-mail: not a structure", 1, R"(3)", "invalid type: expected struct EmailProposalPayload, found number"},
      {"e-mail: earlier outcome keys do not disturb", 1,
       R"({"status":"failed","errorMessage":"x","sentMessageId":null,"to":{"address":"a@b.c"}})", ""},
      {"Slack: everything missing", 2, R"({})", ""},
      {"Slack: body a number", 2, R"({"body":1})", "invalid type: expected string, found number at `body`"},
      {"Slack: not a structure", 2, R"(true)", "invalid type: expected struct SlackProposalPayload, found boolean"},
      {"not JSON", 2, R"({"target":)", "syntax error"},
  };
  for (const auto& c : cases) {
    std::string error;
    // The three readers return different types, so each branch keeps just the error text, and an
    // empty text stands for a successful read.
    switch (c.type) {
      case 0: if (auto r = drafts::read_draft_payload(c.text); !r) error = r.error(); break;
      case 1: if (auto r = drafts::read_email_proposal(c.text); !r) error = r.error(); break;
      default: if (auto r = drafts::read_slack_proposal(c.text); !r) error = r.error(); break;
    }
    if (c.error_start.empty()) {
      EXPECT_EQ(error, "") << c.what;
    } else {
      EXPECT_TRUE(error.starts_with(c.error_start)) << c.what << ": " << error;
      EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << c.what << ": " << error;
    }
  }
}

TEST(DraftPayloads, ArrayFormsReadInDeclarationOrder) {
  auto plain = drafts::read_draft_payload(R"(["email","Sam",null,"Hi"])");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->channel, "email");
  EXPECT_EQ(plain->recipient, "Sam");
  EXPECT_EQ(plain->recipient_handle, std::nullopt);
  EXPECT_EQ(plain->body, "Hi");

  auto email = drafts::read_email_proposal(R"([["a@b.c","Al"],[["c@d.e"]],"S"])");
  ASSERT_TRUE(email.has_value());
  ASSERT_TRUE(email->to.has_value());
  EXPECT_EQ(email->to->address, "a@b.c");
  EXPECT_EQ(email->to->display_name, "Al");
  ASSERT_EQ(email->cc.size(), 1u);
  EXPECT_EQ(email->cc[0].address, "c@d.e");
  EXPECT_EQ(email->cc[0].display_name, "");
  EXPECT_EQ(email->subject, "S");
  EXPECT_EQ(email->body, "");
}

// Unset, empty and blank text all come out as unset, so code that builds a request has one case to
// test for. Other text loses its outer white space, Unicode spaces such as U+2003 included, and
// keeps the inner spaces.
TEST(DraftPayloads, CleanOptionalText) {
  EXPECT_EQ(drafts::clean_optional_text(std::nullopt), std::nullopt);
  EXPECT_EQ(drafts::clean_optional_text(""), std::nullopt);
  EXPECT_EQ(drafts::clean_optional_text(" \t\u00a0\n"), std::nullopt);  // no-break space is white space
  EXPECT_EQ(drafts::clean_optional_text("\u2003 Re: plans \n"), "Re: plans");
}

TEST(EmailSendRequest, CopiesAreDeduplicatedAndBlankFieldsLeftOut) {
  auto payload = drafts::read_email_proposal(R"({
    "to": {"address": "  Sam@Example.com ", "displayName": " Sam Lee "},
    "cc": [{"address": "sam@example.COM"}, {"address": "Kim@example.com", "displayName": "Kim"},
           {"address": "kim@EXAMPLE.com"}, {"address": "no-at-sign"}, {"address": "   "},
           {"address": " lee@example.org "}],
    "subject": "  ", "threadId": "\t", "inReplyToMessageId": "", "fromAccountKey": "  ",
    "fromAccountEmail": " me@example.com ", "body": "Hello"})");
  ASSERT_TRUE(payload.has_value()) << payload.error();
  auto request = drafts::build_email_send_request(*payload);
  ASSERT_TRUE(request.has_value());
  // The fields not set here must be unset in the result as well, so this comparison also proves
  // that the blank subject, threadId and inReplyToMessageId were left out.
  DraftSendRequest expected;
  expected.provider = "gmail";
  expected.target = {{"id", "Sam@Example.com"}, {"email", "Sam@Example.com"}, {"name", "Sam Lee"}};
  expected.cc = {"Kim@example.com", "lee@example.org"};
  // The account key is blank, so the account falls back to the sender's address, trimmed.
  expected.account = "me@example.com";
  EXPECT_EQ(*request, expected);
  // The mail text travels beside the request, not in it.
  EXPECT_EQ(drafts::send_request_body(*request, "Hello", std::nullopt).dump(),
            R"({"account":"me@example.com","cc":["Kim@example.com","lee@example.org"],"draft":"Hello",)"
            R"("provider":"gmail","target":{"email":"Sam@Example.com","id":"Sam@Example.com","name":"Sam Lee"},)"
            R"("user_confirmed":true})");
}

TEST(EmailSendRequest, RecipientNameAndAccountRules) {
  struct Case {
    std::string what;
    std::string payload;
    // One column serves both results. A compact target can never equal a refusal text, so a case
    // that goes the wrong way fails in either branch below.
    std::string target;  // compact JSON, or the failure text
    std::optional<std::string> account;
  };
  const std::string no_recipient(drafts::k_email_no_recipient_text);
  const Case cases[] = {
      {"no to", R"({"body":"b"})", no_recipient, std::nullopt},
      {"to null", R"({"to":null})", no_recipient, std::nullopt},
      {"blank address", R"({"to":{"address":"  ","displayName":"Sam"}})", no_recipient, std::nullopt},
      {"name equal to the address", R"({"to":{"address":"a@b.c","displayName":" a@b.c "}})",
       R"({"email":"a@b.c","id":"a@b.c"})", std::nullopt},
      {"name differing in case is sent", R"({"to":{"address":"a@b.c","displayName":"A@B.C"}})",
       R"({"email":"a@b.c","id":"a@b.c","name":"A@B.C"})", std::nullopt},
      {"account key wins", R"({"to":{"address":"a@b.c"},"fromAccountKey":" k1 ","fromAccountEmail":"me@x.y"})",
       R"({"email":"a@b.c","id":"a@b.c"})", "k1"},
  };
  for (const auto& c : cases) {
    auto payload = drafts::read_email_proposal(c.payload);
    ASSERT_TRUE(payload.has_value()) << c.what;
    auto request = drafts::build_email_send_request(*payload);
    if (!request) {
      EXPECT_EQ(request.error(), c.target) << c.what;
      // A refused payload has no request, so there is no target or account left to compare.
      continue;
    }
    EXPECT_EQ(request->target.dump(), c.target) << c.what;
    EXPECT_EQ(request->account, c.account) << c.what;
  }
}

TEST(SlackSendRequest, TargetNameThreadAndAccount) {
  // A Slack payload without a target reads well and is refused at the building step, with the text
  // that later ends up in the card.
  auto empty = drafts::read_slack_proposal(R"({"body":"hi"})");
  ASSERT_TRUE(empty.has_value());
  auto refused = drafts::build_slack_send_request(*empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), drafts::k_slack_no_recipient_text);

  auto payload = drafts::read_slack_proposal(
      R"({"target":" U0AAAAAAA1 ","displayName":" Priya ","threadTs":" 1700.1 ","account":"  ","body":"x"})");
  ASSERT_TRUE(payload.has_value());
  auto request = drafts::build_slack_send_request(*payload);
  ASSERT_TRUE(request.has_value());
  // The account in the payload is blank, so it stays unset in the expected request. The body "x"
  // does not appear either, as the text is handed over separately.
  DraftSendRequest expected;
  expected.provider = "slack";
  expected.target = {{"id", "U0AAAAAAA1"}, {"name", "Priya"}};
  expected.thread_ts = "1700.1";
  EXPECT_EQ(*request, expected);

  // A name equal to the target would say nothing new, so the target carries the id alone.
  auto same_name = drafts::read_slack_proposal(R"({"target":"#general","displayName":"#general"})");
  ASSERT_TRUE(same_name.has_value());
  EXPECT_EQ(drafts::build_slack_send_request(*same_name)->target.dump(), R"({"id":"#general"})");
}

TEST(SendBody, OptionalKeysOnlyWhenSet) {
  DraftSendRequest request;
  request.provider = "microsoft";
  request.target = {{"id", "x@y.z"}, {"email", "x@y.z"}};
  // The draft text passes through with its blanks, which leaves trimming to the caller: proposals
  // are trimmed before this point and plain drafts are not. The chips are cleaned here, and blank
  // ones drop their key.
  EXPECT_EQ(drafts::send_request_body(request, " as written ", " \n ").dump(),
            R"({"draft":" as written ","provider":"microsoft","target":{"email":"x@y.z","id":"x@y.z"},)"
            R"("user_confirmed":true})");
  request.subject = "S";
  request.in_reply_to_message_id = "m1";
  request.thread_id = "t1";
  request.thread_ts = "1.2";
  request.parent_comment_id = "c1";
  request.account = "a";
  request.cc = {"c@d.e"};
  // With every option set, the keys still come out in sorted order and not in the order they were
  // assigned.
  EXPECT_EQ(drafts::send_request_body(request, "x", "  <b>chips</b>\n").dump(),
            R"({"account":"a","booking_chips_html":"<b>chips</b>","cc":["c@d.e"],"draft":"x",)"
            R"("in_reply_to_message_id":"m1","parent_comment_id":"c1","provider":"microsoft","subject":"S",)"
            R"("target":{"email":"x@y.z","id":"x@y.z"},"thread_id":"t1","thread_ts":"1.2","user_confirmed":true})");
}

TEST(SendOutcome, RepliesOfTheService) {
  struct Case {
    std::string what;
    std::uint16_t status;
    std::optional<std::string> body;
    drafts::DraftSendOutcome expected;
  };
  using O = drafts::DraftSendOutcome;
  // The fields of an outcome are the error text, the message id, the place of delivery and whether
  // the send was accepted. The status decides the last one: a 2xx counts as accepted even if the
  // body is missing, broken or has a key twice, and then the ids are simply unset. For a failure
  // the service's own text is used even when empty, and a text with the status code stands in when
  // "error" is absent or no string.
  const Case cases[] = {
      {"ids", 200, R"({"message_id":"m1","delivered_to":"D1","x":1})", O{std::nullopt, "m1", "D1", true}},
      {"empty body", 200, "", O{std::nullopt, std::nullopt, std::nullopt, true}},
      {"not JSON", 201, "<html>", O{std::nullopt, std::nullopt, std::nullopt, true}},
      {"an array", 200, R"(["m1"])", O{std::nullopt, std::nullopt, std::nullopt, true}},
      {"unreadable body", 200, std::nullopt, O{std::nullopt, std::nullopt, std::nullopt, true}},
      {"empty and numeric ids", 200, R"({"message_id":"","delivered_to":7})",
       O{std::nullopt, std::nullopt, std::nullopt, true}},
      {"duplicate keys", 200, R"({"message_id":"a","message_id":"b"})", O{std::nullopt, std::nullopt, std::nullopt, true}},
      {"refusal text", 422, R"({"error":"Recipient not found"})", O{"Recipient not found", {}, {}, false}},
      {"empty refusal text", 400, R"({"error":""})", O{"", {}, {}, false}},
      {"error not a string", 400, R"({"error":{"code":1}})", O{"send failed (http 400)", {}, {}, false}},
      {"HTML error page", 500, "<html>oops</html>", O{"send failed (http 500)", {}, {}, false}},
      {"ids of a failure are ignored", 502, R"({"message_id":"m"})", O{"send failed (http 502)", {}, {}, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drafts::send_outcome_of(c.status, c.body), c.expected) << c.what;
  }
}

TEST(SlackTeam, WorkspaceIdShape) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> team;
  };
  // An id is a capital T followed by ASCII letters and digits, at least five characters in all,
  // with a digit among them: T1234 passes, T123 is too short and TABCDE has no digit. Outer white
  // space is trimmed first.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"T123", std::nullopt},      {"TABCDE", std::nullopt},
      {"U12345", std::nullopt},     {"T12-345", std::nullopt},   {"  T0ABC123 \t", "T0ABC123"},
      {"T1234", "T1234"},           {"t12345", std::nullopt},    {"T0ÄBC123", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drafts::slack_team_of(c.text), c.team) << c.text.value_or("(none)");
}

}  // namespace
}  // namespace tallowmere::test
