// Integration write and connect cards: one request each, sent once, and the
// outcome in the card and the reply.
#include <gtest/gtest.h>

#include "cards/integration_cards.h"
#include "cards_fixture.h"

namespace tallowmere::cards {
namespace {

using nlohmann::json;
using test::Reply;

// Works on stored cards: a test indexes a payload, calls the card function directly with a client,
// and compares the returned reply with the payload that was written back.
class IntegrationCards : public test::CardsFixture {
 protected:
  // Gives just the id and leaves the other fields empty, so the card's content has to come from
  // what index_card stored.
  CardRef ref(std::string id) { return CardRef{std::move(id), std::nullopt, std::nullopt, std::nullopt}; }
};

// Runs one card through successful, refused and broken replies. The blanks around "crm", the
// lower-case method and the body held as text are there to show that the request is normalised.
TEST_F(IntegrationCards, WriteCardSendsItsCallOnceAndRecordsTheReply) {
  const json card = {{"connection", " crm "}, {"method", "patch"}, {"path", "/deals/1"}, {"bodyJson", R"({"x":1})"}};
  const std::string credits =
      "You're out of credits. Buy a credit pack or upgrade your plan from your account page — then approve this "
      "again.";
  // The reply is absent where the card must be refused before sending. A response_status of 0
  // means that no HTTP answer was received, and body is the text handed back to the caller, which
  // stays empty for failures.
  struct Case {
    std::string what;
    json payload;
    std::optional<Reply> reply;
    std::string status;
    int response_status;
    std::optional<std::string> body;
    json error;
    std::size_t requests;
  };
  // Two cut-offs are pinned here. A successful reply keeps 6000 characters, so 5990 a's and 20 b's
  // come back with 10 b's, and a failure quotes 160 of the 400 z's in its message. The 503 and
  // dropped cases also show that a write is not retried.
  const Case cases[] = {
      {"204", card, Reply::empty(204), "applied", 204, std::nullopt, nullptr, 1},
      {"long reply", card, Reply::text(200, std::string(5990, 'a') + std::string(20, 'b')), "applied", 200,
       std::string(5990, 'a') + std::string(10, 'b'), nullptr, 1},
      {"GET", with(card, {{"method", "GET"}}), std::nullopt, "failed", 0, std::nullopt,
       "This write card is missing its connection, method, or path.", 0},
      {"blank connection", with(card, {{"connection", "  "}}), std::nullopt, "failed", 0, std::nullopt,
       "This write card is missing its connection, method, or path.", 0},
      {"402", card, Reply::text(402, "pay"), "failed", 402, std::nullopt, credits, 1},
      {"500 empty", card, Reply::empty(500), "failed", 500, std::nullopt, "The integration returned HTTP 500.", 1},
      {"503 once", card, Reply::text(503, std::string(400, 'z')), "failed", 503, std::nullopt,
       "The integration returned HTTP 503. " + std::string(160, 'z'), 1},
      {"dropped", card, Reply::dropped(), "failed", 0, std::nullopt, "Network error talking to the integration.", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Clears the log so that the count and the first request below belong to this case.
    svc.clear();
    if (tc.reply) svc.enqueue("POST", "/v1/integrations/write", *tc.reply);
    // The stored kind does not matter.
    const std::string id = index_card("something_else", tc.payload.dump());
    auto reply = apply_integration_write(*client(), ref(id));
    // A card that failed still yields a value. An error here would mean that the command itself
    // could not finish.
    ASSERT_TRUE(reply.has_value()) << backend::backend_error_to_string(reply.error());
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_EQ(reply->response_status, tc.response_status);
    EXPECT_EQ(reply->response_body, tc.body);
    EXPECT_EQ(requests_to("/v1/integrations/write"), tc.requests);
    json written = written_payload();
    EXPECT_EQ(written["status"], tc.status);
    EXPECT_EQ(written["responseStatus"], tc.response_status);
    EXPECT_EQ(written["errorMessage"], tc.error);
    // The response body goes back to the caller but is kept out of the stored card, which records
    // the status and the message.
    EXPECT_FALSE(written.contains("responseBody"));
    // The write-back uses the function's own kind, although the card was stored as
    // "something_else".
    EXPECT_EQ(write_backs().back().json()["kind"], "integration_write");
    // Without this guard the cases that send nothing would compare an unrelated request. Position
    // 0 also shows that the write goes out before the write-back.
    if (tc.requests == 1) {
      EXPECT_EQ(svc.requests()[0].body, R"({"body":{"x":1},"connection":"crm","method":"PATCH","path":"/deals/1"})");
      EXPECT_EQ(svc.requests()[0].bearer(), "id-1");
    }
  }
}

TEST_F(IntegrationCards, WriteCardBodyAndSetupFailures) {
  // A body that is not JSON is left out; "ſ" upper-cases to "S".
  const std::string id = index_card("integration_write", R"({"connection":"c","method":"poſt","path":"p","bodyJson":"{nope"})");
  ASSERT_TRUE(apply_integration_write(*client(), ref(id)).has_value());
  EXPECT_EQ(svc.requests()[0].body, R"({"connection":"c","method":"POST","path":"p"})");

  // A placeholder base address counts as not configured. The outcome is a failed card with a
  // message, not an error.
  auto unconfigured = apply_integration_write(*client(std::nullopt, "REPLACE_ME"), ref(id));
  ASSERT_TRUE(unconfigured.has_value());
  EXPECT_EQ(unconfigured->error_message, "Your assistant isn't deployed yet.");

  // Starts the count afresh, so the zero at the end covers the signed-out call alone.
  svc.clear();
  ASSERT_TRUE(store->remove("id_token"));
  // Session and payload are passed along with the id, unlike in ref(), so the call has the card's
  // content without having to look it up.
  auto signed_out = apply_integration_write(*client(), CardRef{id, "s1", R"({"connection":"c","method":"PUT","path":"p"})", std::nullopt});
  // The write-back needs the sign-in too, so the command rejects after
  // recording nothing.
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(backend::backend_error_to_string(signed_out.error()), "not signed in");
  EXPECT_EQ(svc.request_count(), 0u);
}

// The key travels as a separate argument and not in the payload. The cases check how missing or
// unusable fields are filled in, and that the key appears in the request while staying out of the
// write-back.
TEST_F(IntegrationCards, ConnectCardSendsTheKeyOnlyInTheRequest) {
  // The blanks are part of the key and must be sent unchanged, whereas the card's own fields are
  // trimmed.
  const std::string secret = "  sk-live-123  ";
  // An empty request means that nothing may be sent. "*" means that one request is expected but
  // its body is not compared.
  struct Case {
    std::string what;
    json payload;
    std::optional<Reply> reply;
    json error;
    std::string request;  // the exact body, when one is sent
  };
  // "Query" with a capital is not recognised and falls back to "header", while "query" is kept. A
  // missing name takes the trimmed connection id. From {1, "", "/a", "/b"} only the two non-empty
  // strings survive, and allowedPaths given as a plain string is left out.
  const Case cases[] = {
      {"defaults", {{"connectionId", " acme "}, {"host", "api.acme.test"}, {"authKind", "Query"}}, std::nullopt,
       nullptr,
       R"({"auth_kind":"header","auth_name":"Authorization","auth_template":"Bearer {secret}","connection_id":"acme","host":"api.acme.test","name":"acme","secret":"  sk-live-123  "})"},
      {"full",
       {{"connectionId", "acme"}, {"host", "h"}, {"name", "Acme"}, {"authKind", "query"}, {"authName", "key"},
        {"authTemplate", "{secret}"}, {"capability", " read "}, {"objective", "o"},
        {"allowedPaths", {1, "", "/a", "/b"}}},
       std::nullopt, nullptr,
       R"({"allowed_paths":["/a","/b"],"auth_kind":"query","auth_name":"key","auth_template":"{secret}","capability":"read","connection_id":"acme","host":"h","name":"Acme","objective":"o","secret":"  sk-live-123  "})"},
      {"no host", {{"connectionId", "acme"}, {"host", " "}}, std::nullopt,
       "This connect card is missing its id or host.", ""},
      {"401", {{"connectionId", "a"}, {"host", "h"}, {"allowedPaths", "/a"}}, Reply::text(401, "bad key"),
       "Couldn't save (HTTP 401). Check the key and try again.",
       R"({"auth_kind":"header","auth_name":"Authorization","auth_template":"Bearer {secret}","connection_id":"a","host":"h","name":"a","secret":"  sk-live-123  "})"},
      {"503 once", {{"connectionId", "a"}, {"host", "h"}}, Reply::text(503, "busy"),
       "Couldn't save (HTTP 503). Check the key and try again.", "*"},
      {"dropped", {{"connectionId", "a"}, {"host", "h"}}, Reply::dropped(), "Network error. Try again.", "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    svc.clear();
    if (tc.reply) svc.enqueue("POST", "/v1/integrations/connect", *tc.reply);
    const std::string id = index_card("connect_integration", tc.payload.dump());
    auto reply = connect_integration(*client(), ref(id), secret);
    ASSERT_TRUE(reply.has_value()) << backend::backend_error_to_string(reply.error());
    EXPECT_EQ(reply->status, tc.error.is_null() ? "applied" : "failed");
    // Turns the optional into JSON, so that an absent message compares equal to the null in the
    // table.
    EXPECT_EQ(reply->error_message ? json(*reply->error_message) : json(nullptr), tc.error);
    auto connects = svc.requests("POST", "/v1/integrations/connect");
    // Asserted first, because the body check reads element 0.
    ASSERT_EQ(connects.size(), tc.request.empty() ? 0u : 1u);
    if (!tc.request.empty() && tc.request != "*") {
      EXPECT_EQ(connects[0].body, tc.request);
    }
    // The key is never written into the card.
    const auto row = write_backs().back();
    // Searches for the key's start without its leading blanks, so a trimmed copy would be found as
    // well.
    EXPECT_EQ(row.body.find("sk-live"), std::string::npos);
    EXPECT_EQ(written_payload()["errorMessage"], tc.error);
  }

  // An empty base address is treated like the placeholder: the card fails with a message and the
  // call still returns a value.
  auto unconfigured = connect_integration(*client(std::nullopt, ""), ref(index_card("connect_integration", R"({"connectionId":"a","host":"h"})")), secret);
  ASSERT_TRUE(unconfigured.has_value());
  EXPECT_EQ(unconfigured->error_message, "Your assistant isn't deployed yet.");
}

}  // namespace
}  // namespace tallowmere::cards
