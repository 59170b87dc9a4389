// Google and proxy cards through `tallowmere --headless` against the fake
// service, which also stands in for Google's hosts (the endpoints file's
// google_api_address): each card's request bytes, the card written back with
// its result keys, the failure texts, and one token for many approvals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/google.h"
#include "headless_cards_fixture.h"
#include "support/routes_google.h"
#include "util/crypto.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Runs approvals through a headless session while one fake service plays both the integration
// proxy and Google's API hosts. A test puts a card, calls a session command, then reads the
// outcome from two places: the request log, through effects() and written(), and the state held by
// the FakeGoogle object.
class HeadlessGoogleCards : public HeadlessCardsBase {
 protected:
  // The names come from the backend's own constants, so a host changed there reaches the fixture
  // without an edit here.
  std::vector<std::string> extra_dns_names() const override {
    return {std::string(backend::k_google_apis_host), std::string(backend::k_gmail_api_host)};
  }
  // The same service is passed for both service arguments, which puts proxy calls and Google calls
  // into one log. The tests depend on that single log for the order of requests and for finding
  // the write-back at its end.
  void install_routes() override {
    HeadlessCardsBase::install_routes();
    FakeGoogle::install(google, svc, svc);
  }

  // Every request but the sign-in's and the provider token's.
  std::vector<RecordedRequest> effects() const {
    std::vector<RecordedRequest> out;
    for (auto& r : svc.requests()) {
      // Token traffic depends on what is already cached: the first Google card has to ask, a later
      // one need not. Dropping it lets a test index the remaining requests by position, whichever
      // card happens to fetch the token.
      if (!r.path.starts_with("/oauth2/") && r.path != "/integrations/google/token") out.push_back(r);
    }
    return out;
  }

  // The write-back holds the card as JSON text inside a JSON body, so it is decoded twice: json()
  // reads the request and parse() reads payload_json. If the last effect went to another path the
  // result is a JSON null, so a missing or misplaced write-back is not taken for a card.
  nlohmann::json written() const {
    auto sent = effects();
    if (sent.empty() || !sent.back().path.starts_with("/chat/sessions/")) return nullptr;
    return nlohmann::json::parse(sent.back().json()["payload_json"].get<std::string>());
  }

  // Shared with the installed routes, so a test can set up files or drop the connection here and
  // later read what the requests changed.
  std::shared_ptr<FakeGoogle> google = std::make_shared<FakeGoogle>();
};

// The cases run in order against one session and one fake, and the drive cases build on each
// other: f1 is renamed, moved, overwritten and then trashed. Reordering them changes the state
// that the checks after the loop expect.
TEST_F(HeadlessGoogleCards, EachKindIsCarriedOutOnceAndWrittenBack) {
  // The file starts in two folders, one of them the later move's destination. The move must
  // therefore send removeParents=inbox without dest, and the file ends up in dest alone.
  google->put_file("f1", "old", {"inbox", "dest"});
  struct Case {
    std::string what;
    std::string kind;
    nlohmann::json payload;
    std::vector<std::string> requests;  // "METHOD target" before the write-back
    std::string body;                   // the last effect's body, exactly
    nlohmann::json keys;                // keys the written card holds
  };
  // Several inputs are deliberately not in the form that is sent. "Archive" goes out in lower case
  // and " m2 " without its blanks. The reminder keeps its start as written, 09:00+01:00, while its
  // end is computed in UTC: 08:00Z plus 15 minutes gives 08:15Z.
  const Case cases[] = {
      {"gmail", "gmail_modify_proposal",
       {{"action", "Archive"}, {"messageIds", {"m1", " m2 "}}, {"fromAccountEmail", "me@example.com"}},
       {"POST /integrations/google/gmail-modify"},
       R"({"account":"me@example.com","action":"archive","message_ids":["m1","m2"]})",
       {{"status", "applied"}, {"modifiedCount", 2}, {"errorMessage", nullptr}}},
      {"linear", "linear_create_issue",
       {{"teamId", "0a1b2c3d"}, {"title", "Fix login"}, {"priority", 1}},
       {"POST /integrations/linear/create-issue"},
       R"({"priority":1,"team_id":"0a1b2c3d","title":"Fix login"})",
       {{"status", "applied"}, {"issueIdentifier", "ENG-1"}, {"issueUrl", "https://linear.app/acme/issue/ENG-1"},
        {"errorMessage", nullptr}}},
      {"calendar", "calendar",
       {{"title", "Lunch"}, {"startIso", "2026-12-02T12:00:00Z"}, {"endIso", "2026-12-02T13:00:00Z"}},
       {"POST /calendar/v3/calendars/primary/events?sendUpdates=none"},
       R"({"end":{"dateTime":"2026-12-02T13:00:00Z"},"start":{"dateTime":"2026-12-02T12:00:00Z"},"summary":"Lunch"})",
       {{"status", "applied"}, {"errorMessage", nullptr}}},
      {"calendar reminder", "reminderProposal",
       {{"whenIso", "2026-12-02T09:00:00+01:00"}, {"message", "Stretch"}, {"channel", "calendar"}},
       {"POST /calendar/v3/calendars/primary/events?sendUpdates=none"},
       R"({"description":"Reminder scheduled by Kelu.","end":{"dateTime":"2026-12-02T08:15:00Z"},"start":{"dateTime":"2026-12-02T09:00:00+01:00"},"summary":"Reminder: Stretch"})",
       {{"status", "applied"}, {"errorMessage", nullptr}}},
      {"drive rename", "drive",
       {{"action", "rename"}, {"fileId", "f1"}, {"newName", "new.txt"}},
       {"PATCH /drive/v3/files/f1?fields=id,name,mimeType,webViewLink,size,parents"},
       R"({"name":"new.txt"})",
       {{"status", "applied"}, {"fileId", "f1"}, {"webViewLink", "https://drive.google.com/file/d/f1/view"}}},
      {"drive move", "drive_proposal",
       {{"action", "move"}, {"fileId", "f1"}, {"destinationFolderId", "dest"}},
       {"GET /drive/v3/files/f1?fields=parents&supportsAllDrives=true",
        "PATCH /drive/v3/files/f1?addParents=dest&fields=id,name,mimeType,webViewLink,size,parents&removeParents=inbox"},
       "{}", {{"status", "applied"}, {"fileId", "f1"}}},
      {"drive update", "drive",
       {{"action", "update"}, {"fileId", "f1"}, {"mimeType", "text/plain"}, {"contentBase64", base64_encode("new")}},
       {"PATCH /upload/drive/v3/files/f1?uploadType=media&fields=id,name,mimeType,webViewLink,size,parents"}, "new",
       {{"status", "applied"}, {"fileId", "f1"}}},
      {"drive trash", "drive", {{"action", "delete"}, {"fileId", "f1"}},
       {"PATCH /drive/v3/files/f1?fields=id,name,mimeType,webViewLink,size,parents"}, R"({"trashed":true})",
       {{"status", "applied"}}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string id = "g-" + std::to_string(n++);
    put_card(id, tc.kind, tc.payload);
    OrderedJson answer = session->call("apply_proposal", OrderedJson{{"messageId", id}});
    // Comparing the whole text shows that the answer holds nothing besides id and ok, in that
    // order. The id is spliced in from the answer itself, so its value is not tested here.
    EXPECT_EQ(json::dump(answer), R"({"id":)" + json::dump(answer["id"]) + R"(,"ok":"applied"})");
    auto sent = effects();
    // One more than the listed requests, for the write-back. The exact count also catches a card
    // that was sent twice, and it stops the test before the indexing below could run past the end.
    ASSERT_EQ(sent.size(), tc.requests.size() + 1);
    for (std::size_t i = 0; i < tc.requests.size(); ++i) {
      EXPECT_EQ(sent[i].method + " " + sent[i].target, tc.requests[i]);
      EXPECT_TRUE(sent[i].bearer().has_value());
    }
    // The last request before the write-back. For the move that is the PATCH with its empty
    // object, not the GET that looked up the parents.
    EXPECT_EQ(sent[tc.requests.size() - 1].body, tc.body);
    const auto card = written();
    // Just the listed keys are compared, so a card may hold more. The card is const, and
    // nlohmann's const operator[] requires the key to exist, so a null listed here stands for a
    // key that is present with a null value.
    for (auto& [key, value] : tc.keys.items()) EXPECT_EQ(card[key], value) << key;
  }
  // The fake's own record confirms the move and the trashing, beyond the requests having had the
  // right form.
  EXPECT_EQ(google->file("f1")->parents, (std::vector<std::string>{"dest"}));
  EXPECT_TRUE(google->file("f1")->trashed);
  // Proxy calls carry the session's access token; Google's carry Google's.
  EXPECT_EQ(google->tokens_issued(), 1);
  EXPECT_EQ(session->finish(), 0);
}

// Uploads bytes that text handling would damage, then rebuilds the expected body from the boundary
// found in the request, since the boundary is not known beforehand.
TEST_F(HeadlessGoogleCards, ASaveUploadsTheMultipartBodyExactly) {
  // A run of 0xEE bytes is not valid UTF-8, and the CRLF resembles the line ends that frame the
  // parts. The 10 + 3000 + 3 = 3013 bytes must come through unchanged.
  const std::string content = std::string("line one\r\n") + std::string(3000, '\xee') + "end";
  // No mimeType is given, so the upload falls back to application/octet-stream. The folder "root"
  // adds no parents entry to the metadata, as the expected body below shows.
  put_card("save", "drive", {{"action", "save"}, {"filename", "report.bin"}, {"destinationFolderId", "root"},
                             {"contentBase64", base64_encode(content)}});
  OrderedJson answer = session->call("apply_proposal", OrderedJson{{"messageId", "save"}});
  ASSERT_EQ(json::dump(answer["ok"]), R"("applied")");
  auto uploads = svc.requests("POST", "/upload/drive/v3/files");
  ASSERT_EQ(uploads.size(), 1u);
  const std::string type = uploads[0].header("content-type").value_or("");
  // Nine is the length of "boundary=". Everything after it is taken as the boundary, so the length
  // check below also fails if quotes or a further parameter follow.
  const std::string boundary = type.substr(type.find("boundary=") + 9);
  ASSERT_EQ(boundary.size(), 43u) << type;
  // A delimiter line is "--" plus the boundary, and the closing one has "--" after it as well. The
  // CRLF in front of a delimiter belongs to the delimiter, so the content ends at "end".
  const std::string expected = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                               R"({"mimeType":"application/octet-stream","name":"report.bin"})" + "\r\n--" + boundary +
                               "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary +
                               "--\r\n";
  // Compared inside EXPECT_TRUE, so a mismatch reports false instead of printing thousands of raw
  // bytes.
  EXPECT_TRUE(uploads[0].body == expected);
  const auto card = written();
  // The card was put without a fileId, so this value can only have come from the upload's reply.
  EXPECT_EQ(card["fileId"], "file-1");
  EXPECT_EQ(card["status"], "applied");
  EXPECT_EQ(session->finish(), 0);
}

// Covers cards refused before anything is sent as well as cards refused by the proxy or by Google.
// Both end the same way: the command answers normally and the reason stands in the written card.
TEST_F(HeadlessGoogleCards, FailuresAreWrittenIntoTheCard) {
  // A valid event, so the two cases that use it fail because of what their scripts do to the
  // service.
  const nlohmann::json event = {{"title", "T"}, {"startIso", "2026-12-02T12:00:00Z"}, {"endIso", "2026-12-02T13:00:00Z"}};
  struct Case {
    std::string what;
    std::string kind;
    nlohmann::json payload;
    // May be empty, in which case the fake's normal routes answer. An empty std::function tests
    // false, which the loop checks before calling it.
    std::function<void()> script;
    std::string error;
  };
  // "abc" fails as base64 because its length is not a multiple of four, while "YQ==" is valid,
  // which leaves the line break in mimeType as the fault in the next case. The last case
  // disconnects Google and nothing connects it again, so new cases that need a Google token belong
  // above it.
  const std::vector<Case> cases = {
      {"51 ids", "gmail_modify", {{"action", "archive"}, {"messageIds", std::vector<std::string>(51, "m")}}, {},
       "Too many messages in one action (51 > 50)."},
      {"proxy 404", "linear_create_issue", {{"teamId", "0a1b2c3d"}, {"title", "T"}},
       [&] { svc.enqueue("POST", "/integrations/linear/create-issue", Reply::empty(404)); },
       "Linear isn't connected — connect Linear in Settings."},
      {"not base64", "drive", {{"action", "update"}, {"fileId", "f"}, {"contentBase64", "abc"}}, {},
       "Drive operation failed: content is not valid base64."},
      {"header injection", "drive",
       {{"action", "update"}, {"fileId", "f"}, {"contentBase64", "YQ=="}, {"mimeType", "text/plain\nX-Injected: 1"}}, {},
       "Drive operation failed: builder error for url (https://www.googleapis.com/upload/drive/v3/files/"
       "f?uploadType=media&fields=id,name,mimeType,webViewLink,size,parents)"},
      {"date without time", "reminder", {{"whenIso", "t"}, {"message", "x"}, {"channel", "calendar"}}, {},
       "Couldn't create event (HTTP 400): {\"error\":{\"message\":\"Invalid start time.\"}}"},
      {"calendar refused", "calendar", event,
       [&] { svc.enqueue("POST", "/calendar/v3/calendars/primary/events", Reply::empty(403)); },
       "Calendar rejected our token. Reconnect Google."},
      {"not connected", "calendar", event, [&] { google->connect(false); },
       "Google sign-in expired — reconnect in the dashboard."},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string id = "f-" + std::to_string(n++);
    put_card(id, tc.kind, tc.payload);
    if (tc.script) tc.script();
    OrderedJson answer = session->call("apply_proposal", OrderedJson{{"messageId", id}});
    // A failed card is still a successful command: "ok" carries the outcome and no error is
    // returned.
    EXPECT_EQ(json::dump(answer["ok"]), R"("failed")");
    EXPECT_EQ(written()["errorMessage"], tc.error);
    EXPECT_EQ(written()["status"], "failed");
    // Looks at the whole log and not just the upload, so the smuggled header may not show up on a
    // token request or a write-back either.
    for (const auto& r : svc.requests()) EXPECT_FALSE(r.header("x-injected").has_value());
  }
  EXPECT_EQ(session->finish(), 0);
}

// Guards the sharing of a token request between approvals that run at the same time. The cards are
// stored first, then the approvals start together, and the reply is released by hand so that the
// overlap does not depend on timing.
TEST_F(HeadlessGoogleCards, TwentyApprovalsShareOneTokenRequest) {
  // The token reply is held until every approval has asked for it.
  svc.enqueue("POST", "/integrations/google/token",
              Reply::stream({Chunk{R"({"access_token":"g-0-1","expires_in":3600})", {}, "token"}}, "application/json"));
  for (int i = 0; i < 20; ++i) {
    put_card("c" + std::to_string(i), "calendar",
             {{"title", "E" + std::to_string(i)}, {"startIso", "2026-12-02T12:00:00Z"}, {"endIso", "2026-12-02T13:00:00Z"}});
  }
  for (int i = 0; i < 20; ++i) {
    // Each call gets its own id, a0 to a19, so its answer can be collected later whatever order
    // the approvals finish in.
    session->call_async("a" + std::to_string(i), "apply_proposal", OrderedJson{{"messageId", "c" + std::to_string(i)}});
  }
  // Once this returns, a token request is in flight and its reply is still held back.
  ASSERT_TRUE(svc.wait_for_requests("POST", "/integrations/google/token", 1));
  // Other commands still answer while the approvals wait.
  OrderedJson listed = session->call("list_messages", OrderedJson{{"sessionId", k_session}});
  // This answer arrived before the signal below, so waiting approvals do not block the session's
  // other commands.
  EXPECT_TRUE(listed.contains("ok"));
  svc.signal("token");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(json::dump(session->answer("a" + std::to_string(i))["ok"]), R"("applied")");
  // Approvals that join the pending request and approvals that find the token already cached both
  // leave the count at one. Separate fetching would push it towards twenty.
  EXPECT_EQ(svc.requests("POST", "/integrations/google/token").size(), 1u);
  // Twenty events for twenty cards: none was lost or created twice while they waited together.
  EXPECT_EQ(google->events().size(), 20u);
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessGoogleCards, GmailSignature) {
  google->set_send_as(nlohmann::json::array({{{"signature", " Ann "}, {"isDefault", true}}}));
  OrderedJson answer = session->call("gmail_signature", OrderedJson::object());
  EXPECT_EQ(json::dump(answer["ok"]), R"("Ann")");
  google->connect(false);
  // Asking for another account means the token cached for the first call cannot serve. A new one
  // is needed, the disconnected service refuses it, and the command answers null instead of an
  // error.
  answer = session->call("gmail_signature", OrderedJson{{"account", "other"}});
  EXPECT_EQ(json::dump(answer["ok"]), "null");
  EXPECT_EQ(svc.requests("GET", "/gmail/v1/users/me/settings/sendAs")[0].header("host"),
            std::string(backend::k_gmail_api_host));
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
