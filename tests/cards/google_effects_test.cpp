// Calendar events and Drive operations against Google's stand-in: the
// request each card becomes, the reply keys written back, and the refusals.
#include <gtest/gtest.h>

#include "cards/calendar_event.h"
#include "cards/drive_ops.h"
#include "cards/executor.h"
#include "google_fixture.h"
#include "util/crypto.h"
#include "util/rng.h"
#include "util/uuid.h"

namespace tallowmere::cards {
namespace {

using nlohmann::json;
using test::Reply;

// Card payloads are run through the executor, or handed straight to the Drive planner and the
// content decoder, and the outcome is compared with exact strings. The run helper uses the
// fixture's shared client, so token requests land on svc while calendar and file requests land on
// the separate fake called google. The payload is both input and output: error text, links and ids
// are read back from the same JSON object that was passed in. Request logs and cached tokens carry
// over from one run to the next within a test, so indexes such as sent[1] and the token counts
// depend on the order of the runs.
class GoogleEffects : public test::GoogleCardsFixture {
 protected:
  // The payload is taken by reference because the executor writes its outcome into it, so a test
  // that needs the card unchanged has to pass a copy.
  CardStatus run(const std::string& kind, json& payload) {
    return execute_approved_proposal(*shared, kind, payload, nullptr);
  }
};

// The blanks around the title are deliberate: they must reach Google unchanged as the summary,
// although account names are trimmed.
const json k_event = {{"title", " Standup "}, {"startIso", "2026-01-05T09:00:00+01:00"},
                      {"endIso", "2026-01-05T09:15:00+01:00"}};

TEST_F(GoogleEffects, CalendarEventsWithAndWithoutAttendees) {
  // The list mixes three shapes of attendee: an object with an email, a bare string and an object
  // without an email. Just the first one survives into the request.
  json with_guests = with(k_event, {{"attendees", {{{"email", "a@example.com"}}, "b@example.com", {{"name", "c"}}}},
                                    {"description", "Daily"},
                                    {"fromAccountKey", " work "}});
  fake->add_account("work");
  EXPECT_EQ(run("calendar", with_guests), CardStatus::applied);
  EXPECT_EQ(with_guests["conferencingUrl"], "https://meet.google.com/abc-defg-hij");
  EXPECT_TRUE(with_guests["errorMessage"].is_null());
  auto sent = google.requests("POST", "/calendar/v3/calendars/primary/events");
  ASSERT_EQ(sent.size(), 1u);
  // Having a guest switches on two things at once: invitations (sendUpdates=all) and a conference,
  // which needs conferenceDataVersion=1 in the query as well as conferenceData in the body.
  EXPECT_EQ(sent[0].target, "/calendar/v3/calendars/primary/events?sendUpdates=all&conferenceDataVersion=1");
  EXPECT_EQ(sent[0].header("host"), std::string(backend::k_google_apis_host));
  json body = sent[0].json();
  // The request id differs from run to run, so it is taken from the sent body, checked for its
  // form (36 characters with hyphens) and then put into the expected body below.
  const std::string request_id = body["conferenceData"]["createRequest"]["requestId"];
  EXPECT_TRUE(is_uuid(request_id) && request_id.size() == 36);
  EXPECT_EQ(body, (json{{"summary", " Standup "},
                        {"start", {{"dateTime", "2026-01-05T09:00:00+01:00"}}},
                        {"end", {{"dateTime", "2026-01-05T09:15:00+01:00"}}},
                        {"description", "Daily"},
                        {"attendees", {{{"email", "a@example.com"}}}},
                        {"conferenceData",
                         {{"createRequest", {{"requestId", request_id}, {"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}}}}}}));
  // The named account's token was asked for with the trimmed key.
  EXPECT_EQ(svc.requests("POST", "/integrations/google/token")[0].json(), (json{{"account", "work"}}));

  // An empty attendee list counts as no guests, so neither invitations nor a conference are asked
  // for. The run also goes through the other kind name, calendarProposal, which must lead to the
  // same operation.
  json alone = with(k_event, {{"attendees", json::array()}});
  EXPECT_EQ(run("calendarProposal", alone), CardStatus::applied);
  sent = google.requests("POST", "/calendar/v3/calendars/primary/events");
  // The log was not cleared after the first event, so the count is 2 and the new request is
  // sent[1].
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/calendar/v3/calendars/primary/events?sendUpdates=none");
  EXPECT_FALSE(sent[1].json().contains("attendees"));
  EXPECT_FALSE(sent[1].json().contains("conferenceData"));
  EXPECT_FALSE(alone.contains("conferencingUrl"));
}

TEST_F(GoogleEffects, CalendarOutcomes) {
  // At 300 characters this is longer than the part of an error reply that is quoted, so the 400
  // row shows the cut at 256.
  const std::string long_text(300, 'z');
  struct Case {
    std::string what;
    json payload;
    std::optional<Reply> reply;
    // Null stands for success: the loop derives the expected status from it as well as the
    // expected errorMessage.
    json error;
    json link;  // the conferencingUrl written, or null for none
  };
  // A blank end counts as missing. The account is trimmed and compared without regard to case, so
  // " APPLE " is refused, but the whole word must match, so "apple-work" goes to Google. A 200
  // whose body is not JSON still counts as applied, because the event has been accepted, and just
  // leaves no link. In the phone row the empty hangoutLink is passed over, then the "more" entry,
  // and the phone entry's uri becomes the link.
  const Case cases[] = {
      {"missing end", with(k_event, {{"endIso", " "}}), std::nullopt, "Missing title, start, or end.", nullptr},
      {"apple", with(k_event, {{"account", " APPLE "}}), std::nullopt,
       "This event targets your Apple Calendar, which isn't available on Windows — approve it from your Mac, or ask "
       "me to put it on Google Calendar.",
       nullptr},
      {"apple-work is Google", with(k_event, {{"account", "apple-work"}}), std::nullopt, nullptr, nullptr},
      {"400", k_event, Reply::text(400, long_text), "Couldn't create event (HTTP 400): " + long_text.substr(0, 256),
       nullptr},
      {"not JSON", k_event, Reply::text(200, "ok"), nullptr, nullptr},
      {"phone entry", k_event,
       Reply::json(200, {{"hangoutLink", ""},
                         {"conferenceData",
                          {{"entryPoints",
                            {{{"entryPointType", "more"}, {"uri", "https://x"}},
                             {{"entryPointType", "phone"}, {"uri", "tel:+1-555"}}}}}}}),
       nullptr, "tel:+1-555"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    google.clear();
    if (tc.reply) google.enqueue("POST", "/calendar/v3/calendars/primary/events", *tc.reply);
    // The table is const and the run writes into the card, so each row works on its own copy.
    json payload = tc.payload;
    EXPECT_EQ(run("calendar", payload), tc.error.is_null() ? CardStatus::applied : CardStatus::failed);
    EXPECT_EQ(payload["errorMessage"], tc.error);
    // A card without the key is compared as null, which is how the table writes "no link".
    EXPECT_EQ(payload.contains("conferencingUrl") ? payload["conferencingUrl"] : json(nullptr), tc.link);
  }
}

TEST_F(GoogleEffects, ARejectedTokenIsDroppedFromTheCacheForItsAccount) {
  fake->add_account("a");
  fake->add_account("b");
  // The two cards name their account through different keys, fromAccountKey and fromAccountEmail,
  // and both must select an account of their own in the token cache.
  json a = with(k_event, {{"fromAccountKey", "a"}}), b = with(k_event, {{"fromAccountEmail", "b"}});
  ASSERT_EQ(run("calendar", a), CardStatus::applied);
  ASSERT_EQ(run("calendar", b), CardStatus::applied);
  EXPECT_EQ(token_requests(), 2u);

  google.enqueue("POST", "/calendar/v3/calendars/primary/events", Reply::empty(401));
  EXPECT_EQ(run("calendar", a), CardStatus::failed);
  EXPECT_EQ(a["errorMessage"], "Calendar rejected our token. Reconnect Google.");
  // "a" asks again, "b" is still cached.
  ASSERT_EQ(run("calendar", a), CardStatus::applied);
  ASSERT_EQ(run("calendar", b), CardStatus::applied);
  // Two requests came from the first runs and one from the new run of "a". A count of 4 would mean
  // that the token of "b" had been dropped too.
  EXPECT_EQ(token_requests(), 3u);

  // Without a token there is no event.
  fake->connect(false);
  // This card names no account, so the tokens cached for "a" and "b" do not serve it and the
  // executor has to ask the disconnected service.
  json primary = k_event;
  EXPECT_EQ(run("calendar", primary), CardStatus::failed);
  EXPECT_EQ(primary["errorMessage"], "Google sign-in expired — reconnect in the dashboard.");
}

// -- Drive --------------------------------------------------------------------

std::string b64(std::string_view bytes) { return base64_encode(bytes); }

// The planner is called directly and nothing is sent. These rows fix the method, URL, body and
// content type that a card leads to, or the text with which it is refused.
TEST_F(GoogleEffects, DriveRequestsArePlannedFromTheCard) {
  const std::string host = "https://www.googleapis.com";
  // The commas stay unescaped in the URL, and the rows expect this list after any other query
  // parameter.
  const std::string fields = "fields=id,name,mimeType,webViewLink,size,parents";
  struct Case {
    std::string action;
    json payload;
    std::string method;  // empty: refused with `result`
    std::string result;  // the URL, or the error text
    std::string body;
    std::string content_type;
  };
  // Values are checked for blanks but passed on untrimmed: a name of " " is missing, while " New "
  // is sent as it stands. A destination of exactly "root" adds no parents, but " root" is taken as
  // a folder id. Ids are percent-encoded wherever they enter a URL, so "a/b" becomes a%2Fb in the
  // path and "d&x" becomes d%26x in the query. Deleting moves the file to the trash with a PATCH.
  // Action names are case-sensitive, hence the refusal of "Rename".
  const Case cases[] = {
      {"create_folder", {{"filename", "Q1"}, {"destinationFolderId", "root"}}, "POST",
       host + "/drive/v3/files?" + fields, R"({"mimeType":"application/vnd.google-apps.folder","name":"Q1"})",
       "application/json"},
      {"create_folder", {{"filename", "Q1"}, {"destinationFolderId", " root"}}, "POST",
       host + "/drive/v3/files?" + fields,
       R"({"mimeType":"application/vnd.google-apps.folder","name":"Q1","parents":[" root"]})", "application/json"},
      {"create_folder", {{"filename", " "}}, "", "Create folder failed: missing name.", "", ""},
      {"update", {{"fileId", "a/b"}, {"contentBase64", b64("hi")}}, "PATCH",
       host + "/upload/drive/v3/files/a%2Fb?uploadType=media&" + fields, "hi", "application/octet-stream"},
      {"update", {{"fileId", "f"}, {"contentBase64", b64("hi")}, {"mimeType", "text/plain"}}, "PATCH",
       host + "/upload/drive/v3/files/f?uploadType=media&" + fields, "hi", "text/plain"},
      {"update", {{"contentBase64", b64("hi")}}, "", "Drive update failed: missing file_id.", "", ""},
      {"update", {{"fileId", "f"}}, "", "Drive operation failed: missing content.", "", ""},
      {"rename", {{"fileId", "f"}, {"newName", " New "}}, "PATCH", host + "/drive/v3/files/f?" + fields,
       R"({"name":" New "})", "application/json"},
      {"rename", {{"fileId", "f"}}, "", "Drive rename failed: missing new_name.", "", ""},
      {"rename", {{"newName", "x"}}, "", "Drive rename failed: missing file_id.", "", ""},
      {"delete", {{"fileId", "f"}}, "PATCH", host + "/drive/v3/files/f?" + fields, R"({"trashed":true})",
       "application/json"},
      {"delete", json::object(), "", "Drive delete failed: missing file_id.", "", ""},
      {"move", {{"fileId", "f"}, {"destinationFolderId", "d&x"}}, "PATCH",
       host + "/drive/v3/files/f?addParents=d%26x&" + fields, "{}", "application/json"},
      {"move", {{"fileId", "f"}}, "", "Drive move failed: missing destination folder.", "", ""},
      {"move", {{"destinationFolderId", "d"}}, "", "Drive move failed: missing file_id.", "", ""},
      {"save", {{"contentBase64", b64("x")}}, "", "Drive save failed: missing name.", "", ""},
      {"Rename", {{"fileId", "f"}, {"newName", "x"}}, "", "Drive action 'Rename' not supported.", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.action + " " + tc.payload.dump());
    auto plan = drive_operation(tc.action, tc.payload);
    if (tc.method.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), tc.result);
      // A refused plan holds an error and no value, so the checks below must not be reached with
      // it.
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(backend::method_name(plan->method), tc.method);
    EXPECT_EQ(plan->url, tc.result);
    EXPECT_EQ(plan->body, tc.body);
    EXPECT_EQ(plan->content_type, tc.content_type);
  }
}

TEST_F(GoogleEffects, DriveContentIsStrictStandardBase64WithinTheLimit) {
  // Built from the constant itself, so the two boundary rows follow if the limit is changed.
  const std::string limit(k_drive_content_limit, '\x7f');
  struct Case {
    std::string what;
    json content;
    std::optional<std::string> bytes;
    std::string error;
  };
  // Blanks are dropped before decoding, including Unicode ones, and everything else is strict. In
  // "aGk=" the three characters carry 18 bits, of which 16 make "hi" and the last two are zero;
  // "aGl=" leaves 01 in those two bits and is refused. One byte over the limit still reads as 25
  // MB, because the message gives whole megabytes, so both of its numbers look the same. A value
  // that is not a string is treated as missing content.
  const Case cases[] = {
      {"broken over lines", "aGVs\r\nbG8g\n d29y bGQ=\t", "hello world", ""},
      {"Unicode blanks", "aGk=\u00a0\u2003", "hi", ""},
      {"exactly the limit", b64(limit), limit, ""},
      {"one byte over", b64(limit + "x"), std::nullopt, "Drive operation failed: file too large (25 MB > 25 MB)."},
      {"missing padding", "aGk", std::nullopt, "Drive operation failed: content is not valid base64."},
      {"URL alphabet", "-_8=", std::nullopt, "Drive operation failed: content is not valid base64."},
      {"trailing bits", "aGl=", std::nullopt, "Drive operation failed: content is not valid base64."},
      {"data after padding", "aA==aA==", std::nullopt, "Drive operation failed: content is not valid base64."},
      {"only blanks", " \n ", std::nullopt, "Drive operation failed: missing content."},
      {"not a text", 42, std::nullopt, "Drive operation failed: missing content."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto decoded = decode_drive_content(json{{"contentBase64", tc.content}});
    if (tc.bytes) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which can be as
      // long as the limit.
      EXPECT_TRUE(*decoded == *tc.bytes);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), tc.error);
    }
  }
}

TEST_F(GoogleEffects, ASaveIsOneMultipartUploadByteForByte) {
  // The explicit length is needed because the data starts with a zero byte, where the constructor
  // without a length would stop and give an empty string. The line break followed by two hyphens
  // resembles a multipart delimiter, and \xff is not valid UTF-8, so any treatment as text would
  // show.
  const std::string content("\x00\x01binary\r\n--not-a-boundary\xff", 27);
  json card = {{"action", "save"},
               {"filename", "notes.md"},
               {"mimeType", "Text/Markdown; charset=UTF-8"},
               {"destinationFolderId", "folder-1"},
               {"contentBase64", b64(content)}};
  ASSERT_EQ(run("drive", card), CardStatus::applied) << card.dump();
  EXPECT_TRUE(card["errorMessage"].is_null());
  EXPECT_EQ(card["fileId"], "file-1");
  EXPECT_EQ(card["webViewLink"], "https://drive.google.com/file/d/file-1/view");

  auto sent = google.requests("POST", "/upload/drive/v3/files");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/upload/drive/v3/files?uploadType=multipart&fields=id,name,mimeType,webViewLink,size,parents");
  const std::string type = sent[0].header("content-type").value_or("");
  const std::string prefix = "multipart/related; boundary=tallowmere-";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The prefix ends in "tallowmere-", which belongs to the boundary, so the cut is made 11
  // characters before the prefix ends. The boundary is then those 11 characters and 32 more, 43 in
  // all.
  const std::string boundary = type.substr(prefix.size() - std::string("tallowmere-").size());
  EXPECT_EQ(boundary.size(), std::string("tallowmere-").size() + 32);
  // Two types are at work here. The JSON part names the type the file shall have, a Google
  // document for Markdown, while the second part keeps the card's own MIME type with its case and
  // charset. The final delimiter differs from the others by its trailing hyphens.
  const std::string expected =
      "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
      R"({"mimeType":"application/vnd.google-apps.document","name":"notes.md","parents":["folder-1"]})" + "\r\n--" +
      boundary + "\r\nContent-Type: Text/Markdown; charset=UTF-8\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(sent[0].body == expected);
  auto stored = fake->file("file-1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->bytes == content);
  EXPECT_EQ(stored->mime_type, "application/vnd.google-apps.document");
}

TEST_F(GoogleEffects, AMoveLooksUpTheParentsItLeaves) {
  // The first file already lies in the destination as well as in two other folders. The
  // destination must be left out of removeParents, or the move would take the file out of the
  // folder it is meant for.
  fake->put_file("f1", "x", {"old-1", "dest", "old/2"});
  fake->put_file("f2", "x", {"dest"});
  json move = {{"action", "move"}, {"fileId", "f1"}, {"destinationFolderId", "dest"}};
  ASSERT_EQ(run("drive_proposal", move), CardStatus::applied);
  auto patches = google.requests("PATCH", "/drive/v3/files/f1");
  ASSERT_EQ(patches.size(), 1u);
  // The parents found are appended after the planned URL, each encoded by itself: the slash in
  // "old/2" is escaped and the comma between the ids is not.
  EXPECT_EQ(patches[0].target, "/drive/v3/files/f1?addParents=dest&fields=id,name,mimeType,webViewLink,size,parents"
                               "&removeParents=old-1,old%2F2");
  EXPECT_EQ(patches[0].body, "{}");
  EXPECT_EQ(fake->file("f1")->parents, (std::vector<std::string>{"dest"}));
  EXPECT_EQ(google.requests("GET", "/drive/v3/files/f1")[0].target, "/drive/v3/files/f1?fields=parents&supportsAllDrives=true");

  // Already there: no removeParents. A failed look-up: the move goes on.
  json again = with(move, {{"fileId", "f2"}});
  ASSERT_EQ(run("drive", again), CardStatus::applied);
  // The error is queued for the GET alone, so the PATCH that follows is answered normally.
  google.enqueue("GET", "/drive/v3/files/f1", Reply::text(500, "down"));
  json lookup_failed = move;
  ASSERT_EQ(run("drive", lookup_failed), CardStatus::applied);
  auto all = google.requests("PATCH", "/drive/v3/files/{id}");
  auto last_two = google.requests();
  std::vector<std::string> targets;
  // The full log keeps the order of sending across both files: targets[0] is the first move,
  // already checked above, then come the move of f2 and the one whose look-up failed.
  for (const auto& r : last_two) {
    if (r.method == "PATCH") targets.push_back(r.target);
  }
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[1], "/drive/v3/files/f2?addParents=dest&fields=id,name,mimeType,webViewLink,size,parents");
  EXPECT_EQ(targets[2], "/drive/v3/files/f1?addParents=dest&fields=id,name,mimeType,webViewLink,size,parents");
}

TEST_F(GoogleEffects, DriveOutcomes) {
  fake->put_file("f", "x");
  const std::string long_text(300, 'q');
  struct Case {
    std::string what;
    json payload;
    std::optional<Reply> reply;
    json error;
    std::size_t sent;  // requests that reached Google
  };
  const json rename = {{"action", "rename"}, {"fileId", "f"}, {"newName", "n"}};
  // The rows with 0 are refused before anything goes out, the MIME type with a line break while
  // the request is being built. A dropped connection counts as 1, since the request did arrive.
  // The 403 row has to stay last: the check after the loop relies on the token still being missing
  // from the cache, and a later row that sends a request would fetch a new one.
  const Case cases[] = {
      {"unknown action", {{"action", "copy"}}, std::nullopt, "Drive action 'copy' not supported.", 0},
      {"bad content", {{"action", "update"}, {"fileId", "f"}, {"contentBase64", "!!"}}, std::nullopt,
       "Drive operation failed: content is not valid base64.", 0},
      {"a MIME type with a line break",
       {{"action", "update"}, {"fileId", "f"}, {"contentBase64", b64("x")}, {"mimeType", "text/plain\r\nX-Evil: 1"}},
       std::nullopt,
       "Drive operation failed: builder error for url (https://www.googleapis.com/upload/drive/v3/files/"
       "f?uploadType=media&fields=id,name,mimeType,webViewLink,size,parents)",
       0},
      {"400", rename, Reply::text(400, long_text), "Drive returned HTTP 400: " + long_text.substr(0, 256), 1},
      {"dropped", rename, Reply::dropped(),
       "Drive operation failed: error sending request for url (https://www.googleapis.com/drive/v3/files/"
       "f?fields=id,name,mimeType,webViewLink,size,parents)",
       1},
      {"no link", rename, Reply::json(200, {{"id", "f"}}), nullptr, 1},
      {"403", rename, Reply::empty(403), "Drive rejected our token. Reconnect Google in the dashboard.", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    google.clear();
    if (tc.reply) google.enqueue("PATCH", "/drive/v3/files/{id}", *tc.reply);
    // A row without a fileId gets an empty one in this copy, and the next line removes it, so the
    // card runs without the key as the row states.
    json payload = with(tc.payload, {{"fileId", tc.payload.value("fileId", "")}});
    if (!tc.payload.contains("fileId")) payload.erase("fileId");
    EXPECT_EQ(run("drive", payload), tc.error.is_null() ? CardStatus::applied : CardStatus::failed);
    EXPECT_EQ(payload["errorMessage"], tc.error);
    // Token requests go to the other fake and do not enter this count.
    EXPECT_EQ(google.request_count(), tc.sent);
    // This block is found by the row's label, so the label and this text must change together. An
    // id in the reply is written to the card even when the link is absent.
    if (tc.what == "no link") {
      EXPECT_EQ(payload["fileId"], "f");
      EXPECT_FALSE(payload.contains("webViewLink"));
    }
  }
  // The 403 dropped the cached token: one more token request follows.
  const auto before = token_requests();
  json payload = rename;
  ASSERT_EQ(run("drive", payload), CardStatus::applied);
  EXPECT_EQ(token_requests(), before + 1);
}

}  // namespace
}  // namespace tallowmere::cards
