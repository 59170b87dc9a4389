// Mail threads fetched for display: the order of the local checks, the
// request made once, and the thread handed on in snake_case.
#include <gtest/gtest.h>

#include "catchup/catchup_fixture.h"
#include "catchup/mail_thread.h"

namespace tallowmere::catchup {
namespace {

using nlohmann::json;
using test::Reply;

// Runs fetch_mail_thread against the fixture's service and compares each outcome as one string.
// The helper fetch builds a client, makes the call and flattens the result, so a good thread shows
// up as its dumped JSON and a failure as its error text. The tests share the fixture's service,
// its stored threads and its token store, so a queued reply or a removed token carries over to the
// next case of the same test unless it is cleared or put back.
class MailThread : public test::CatchupFixture {
 protected:
  std::string fetch(std::string_view provider, std::string_view thread_id,
                    std::optional<std::string_view> account = std::nullopt,
                    std::optional<std::string> contacts_base = std::nullopt) {
    auto got = fetch_mail_thread(*client(std::nullopt, contacts_base), provider, thread_id, account);
    return got ? tallowmere::json::dump(*got) : backend::backend_error_to_string(got.error());
  }
};

TEST_F(MailThread, ThreadReachesTheUiWithEveryKeyInSnakeCase) {
  // The second message is an empty object on purpose: its message_id and body come out as empty
  // strings, while its other keys come out as null. The labels of the first message are dropped.
  catchup->put_thread("outlook", "t-1",
                      {{"thread_id", "t-1"},
                       {"source", "outlook"},
                       {"messages",
                        {{{"message_id", "m1"}, {"from", "Ann <ann@x>"}, {"subject", nullptr}, {"body", "Hi"},
                          {"rfc_message_id", "<a@x>"}, {"labels", {"INBOX"}}},
                         json::object()}}});
  // account_email is null although an account was passed in: it is read from the reply and not
  // copied from the request.
  EXPECT_EQ(fetch("outlook", "  t-1\n", std::string_view(" work@x ")),
            R"({"thread_id":"t-1","messages":[{"message_id":"m1","from":"Ann <ann@x>","to":null,"cc":null,"subject":null,"date":null,"rfc_message_id":"<a@x>","body":"Hi"},)"
            R"({"message_id":"","from":null,"to":null,"cc":null,"subject":null,"date":null,"rfc_message_id":null,"body":""}],"source":"outlook","account_email":null})");
  const auto r = svc.requests().back();
  EXPECT_EQ(r.method + " " + r.target, "POST /v1/tools/outlook_get_thread");
  // Both values were given with whitespace around them, so this body shows that they are trimmed
  // before sending.
  EXPECT_EQ(r.body, R"({"account":"work@x","thread_id":"t-1"})");
  EXPECT_EQ(r.bearer(), "acc-1");

  // A reply without any keys is still a valid thread. Its thread_id stays empty and is not filled
  // in from the "t-2" that was asked for.
  svc.enqueue("POST", "/v1/tools/gmail_get_thread", Reply::json(200, json::object()));
  EXPECT_EQ(fetch("gmail", "t-2", std::string_view("   ")),
            R"({"thread_id":"","messages":[],"source":"","account_email":null})");
  // An account of spaces counts as no account, so the key is left out and not sent as an empty
  // string.
  EXPECT_EQ(svc.requests().back().body, R"({"thread_id":"t-2"})");
}

TEST_F(MailThread, ChecksRunInOrderAndSendNothing) {
  // Rows stack several faults so that the answer shows which check comes first: provider, then
  // thread id, then configuration, then sign-in. The first row has all four faults and reports the
  // provider. " gmail" fails even when signed in, because the provider is matched exactly, without
  // trimming.
  const struct {
    std::string provider, thread_id, base;
    bool signed_in;
    std::string error;
  } cases[] = {
      {"Gmail", " ", "REPLACE_ME", false, "decode: unknown mail provider: Gmail"},
      {" gmail", "t", "", true, "decode: unknown mail provider:  gmail"},
      {"outlook", " \t ", "REPLACE_ME", false, "decode: thread_id is empty"},
      {"gmail", "t", " ", false, "backend not configured"},
      {"gmail", "t", "", false, "not signed in"},
  };
  for (const auto& tc : cases) {
    if (!tc.signed_in) {
      ASSERT_TRUE(store->remove("access_token"));
    }
    // An empty base in the table means "use the fixture's own", whereas " " is passed through as a
    // real but blank base.
    EXPECT_EQ(fetch(tc.provider, tc.thread_id, std::nullopt,
                    tc.base.empty() ? std::nullopt : std::optional<std::string>(tc.base)),
              tc.error);
    // Puts the token back so that a removal lasts for one row.
    ASSERT_TRUE(store->set("access_token", "acc-1"));
  }
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(MailThread, FailedRepliesAreNotAskedForAgain) {
  // A repeated key, a null body and a numeric account_email all fail the whole reply, although a
  // missing body is accepted in the first test.
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::text(404, "no such thread"), "http 404: no such thread"},
      {Reply::text(503, "busy"), "http 503: busy"},
      {Reply::text(200, "<html>", "text/html"), "decode: error decoding response body"},
      {Reply::text(200, R"({"messages":[],"messages":[]})", "application/json"), "decode: error decoding response body"},
      {Reply::json(200, {{"messages", {{{"cc", nullptr}, {"body", nullptr}}}}}), "decode: error decoding response body"},
      {Reply::json(200, {{"account_email", 7}}), "decode: error decoding response body"},
  };
  for (const auto& tc : cases) {
    svc.clear();
    svc.enqueue("POST", "/v1/tools/gmail_get_thread", tc.reply);
    EXPECT_EQ(fetch("gmail", "t"), tc.error);
    // One request even for the 503, which the suppression calls would try again.
    EXPECT_EQ(svc.request_count(), 1u);
  }
}

}  // namespace
}  // namespace tallowmere::catchup
