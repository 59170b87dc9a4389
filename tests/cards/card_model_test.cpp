// Locating a card, reading its payload, and writing it back.
#include <gtest/gtest.h>

#include <chrono>

#include "cards/card.h"
#include "cards_fixture.h"
#include "chat/index.h"

namespace tallowmere::cards {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Checks how a card is found, read, changed and posted back. locate_card takes a card from the
// message index or from what the caller passes, the payload helpers read and edit its JSON, and
// mark_card_sent posts the row to the session and then updates the index. The index is shared by
// the whole process, so tests use fresh ids from the fixture. Time comes from a virtual clock,
// which lets retry delays and timestamps be checked without waiting.
class CardModel : public test::CardsFixture {};

TEST_F(CardModel, LocateTakesTheIndexUnlessBothSessionAndPayloadAreGiven) {
  const std::string indexed = index_card("replyTargetPicker", R"({"a":1})", "s-index");
  const std::optional<std::string> none;
  // An empty payload string reads as an empty object, while the text "null" stays JSON null; the
  // setters turn that null into an object when they first write to it.
  const struct {
    std::string id;
    std::optional<std::string> session, payload, kind;
    std::string session_out;
    std::optional<std::string> kind_out;
    json payload_out;
  } cases[] = {
      // A given session without a payload: both from the index.
      {indexed, "s-given", none, none, "s-index", "replyTargetPicker", {{"a", 1}}},
      // A given kind wins over the indexed one.
      {indexed, none, none, "other", "s-index", "other", {{"a", 1}}},
      // Both given: the index is not consulted, not even for the kind.
      {indexed, "s-given", R"({"b":2})", none, "s-given", none, {{"b", 2}}},
      // Not indexed, but both given.
      {"nowhere", "s2", "", "k", "s2", "k", json::object()},
      {"nowhere", "s2", "null", none, "s2", none, nullptr},
  };
  for (const auto& tc : cases) {
    auto card = locate_card(tc.id, tc.session, tc.payload, tc.kind);
    // Stops the test here on failure, since the lines below dereference the card.
    ASSERT_TRUE(card.has_value()) << backend::backend_error_to_string(card.error());
    EXPECT_EQ(card->session_id, tc.session_out);
    EXPECT_EQ(card->kind, tc.kind_out);
    EXPECT_EQ(card->payload, tc.payload_out);
  }
}

TEST_F(CardModel, LocateRefusesWhatCannotBeACard) {
  // "ghost" is never indexed, so a session alone does not help: the payload would still have to
  // come from the index. Once both are given the payload text is parsed strictly, and a repeated
  // key is an error even though nlohmann's plain parse accepts one.
  const struct {
    std::optional<std::string> session, payload;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, "decode: unknown message ghost"},
      {"s1", std::nullopt, "decode: unknown message ghost"},
      {"s1", "{\"a\":1,\"a\":2}", "decode: bad payload json: duplicate key `a`"},
      {"s1", "[1,2]", "decode: bad payload json: not a JSON object"},
      {"s1", "\"text\"", "decode: bad payload json: not a JSON object"},
      {"s1", "{", ""},  // the reader's own wording
  };
  for (const auto& tc : cases) {
    auto card = locate_card("ghost", tc.session, tc.payload, std::nullopt);
    ASSERT_FALSE(card.has_value());
    const std::string text = backend::backend_error_to_string(card.error());
    if (tc.error.empty()) {
      EXPECT_TRUE(text.starts_with("decode: bad payload json: ")) << text;
    } else {
      EXPECT_EQ(text, tc.error);
    }
  }
}

TEST_F(CardModel, PayloadReadingAndStatus) {
  const json payload = {{"s", " x "}, {"n", 3}, {"e", ""}, {"o", {{"s", "in"}}}};
  EXPECT_EQ(payload_str(payload, "s"), " x ");
  EXPECT_EQ(payload_trimmed(payload, "s"), "x");
  // A number, an empty string, an object and a missing key all read as "", so callers cannot tell
  // them apart. The "s" nested inside "o" is not searched for.
  for (const char* key : {"n", "e", "o", "missing"}) EXPECT_EQ(payload_str(payload, key), "") << key;
  EXPECT_EQ(payload_str(json::array({"s"}), "s"), "");
  EXPECT_EQ(payload_nonempty_str(payload, "e"), std::nullopt);
  // Non-empty does not mean trimmed: the spaces around "x" are kept.
  EXPECT_EQ(payload_nonempty_str(payload, "s"), " x ");

  json null_payload = nullptr;
  set_card_status(null_payload, CardStatus::rejected);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the inner comma.
  EXPECT_EQ(null_payload, (json{{"status", "rejected"}}));
  json error_payload = nullptr;
  set_error_message(error_payload, std::nullopt);
  // Clearing the message writes an explicit null; the key stays in the payload.
  EXPECT_EQ(error_payload.dump(), R"({"errorMessage":null})");
}

TEST_F(CardModel, WriteBackPostsTheWholeRowSortedAndReindexes) {
  // The space and slash in the session id show that it is percent-encoded as one path segment.
  const std::string id = index_card("personal_task", "{}", "s 1/x", "2025-12-01T00:00:00.000Z");
  const json payload = {{"zeta", 1}, {"alpha", {{"b", 1}, {"a", 2}}}, {"status", "applied"}};
  ASSERT_TRUE(mark_card_sent(*client(), id, "s 1/x", "personal_task", payload).has_value());
  auto rows = write_backs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, "/chat/sessions/s%201%2Fx/messages");
  EXPECT_EQ(rows[0].bearer(), "id-1");
  // created_at is not passed to mark_card_sent; it comes from the index entry. The payload travels
  // as a string inside the JSON, hence the escaped quotes, with its keys sorted at each level.
  EXPECT_EQ(rows[0].body, R"({"body_plaintext":"","created_at":"2025-12-01T00:00:00.000Z","id":")" + id +
                              R"(","kind":"personal_task","payload_json":"{\"alpha\":{\"a\":2,\"b\":1},\"status\":\"applied\",\"zeta\":1}","role":"assistant","status":"sent"})");
  auto entry = chat::lookup_indexed_message(id);
  ASSERT_TRUE(entry.has_value());
  // After a successful post the index holds the new payload, so a later lookup by id sees the
  // applied card.
  EXPECT_EQ(entry->payload_json, R"({"alpha":{"a":2,"b":1},"status":"applied","zeta":1})");
  EXPECT_EQ(entry->session_id, "s 1/x");

  // A card the index does not know: role "assistant", created now; and
  // afterwards the index knows it.
  clock->set(Clock::WallTime{std::chrono::milliseconds{1'767'225'600'123}});
  const std::string unknown = fresh_id();
  ASSERT_TRUE(mark_card_sent(*client(), unknown, "s2", "", json::object()).has_value());
  // An empty kind is sent as "" and not left out.
  EXPECT_EQ(write_backs().back().json(),
            (json{{"id", unknown}, {"role", "assistant"}, {"body_plaintext", ""}, {"status", "sent"},
                  {"created_at", "2026-01-01T00:00:00.123Z"}, {"kind", ""}, {"payload_json", "{}"}}));
  EXPECT_TRUE(chat::lookup_indexed_message(unknown).has_value());
}

TEST_F(CardModel, WriteBackRetriesInsideItsWindowsAndKeepsTheIndexOnFailure) {
  struct Case {
    std::vector<Reply> replies;
    std::string error;  // empty: success
    std::size_t requests;
  };
  // 502, 503 and 504 are tried again, up to three requests in all, and the error reported is that
  // of the last reply. A 400 ends the attempt at once.
  const Case cases[] = {
      {{Reply::text(503, "a"), Reply::text(503, "b"), Reply::empty(200)}, "", 3},
      {{Reply::text(503, "a"), Reply::text(502, "b"), Reply::text(504, "last")}, "http 504: last", 3},
      {{Reply::text(400, "bad row")}, "http 400: bad row", 1},
  };
  for (const auto& tc : cases) {
    svc.clear();
    const std::string id = index_card("k", R"({"old":true})");
    for (const auto& r : tc.replies) svc.enqueue("POST", "/chat/sessions/s1/messages", r);
    // The clock keeps its sleeps across rows, so the earlier ones are counted here and cut off
    // below.
    auto before = clock->sleeps().size();
    auto sent = mark_card_sent(*client(), id, "s1", "k", json{{"new", true}});
    EXPECT_EQ(sent.has_value(), tc.error.empty());
    if (!sent) {
      EXPECT_EQ(backend::backend_error_to_string(sent.error()), tc.error);
    }
    EXPECT_EQ(svc.requests().size(), tc.requests);
    auto sleeps = clock->sleeps();
    sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<std::ptrdiff_t>(before));
    // One pause between two attempts: three requests give two sleeps, a single request none.
    ASSERT_EQ(sleeps.size(), tc.requests - 1);
    if (sleeps.size() >= 1) {
      // The delay varies inside a window that doubles from 150-300 ms to 300-600 ms, so only the
      // bounds are checked.
      EXPECT_GE(sleeps[0], 150ms);
      EXPECT_LE(sleeps[0], 300ms);
    }
    if (sleeps.size() >= 2) {
      EXPECT_GE(sleeps[1], 300ms);
      EXPECT_LE(sleeps[1], 600ms);
    }
    // A failed post leaves the old payload in the index, matching what the service still has.
    EXPECT_EQ(chat::lookup_indexed_message(id)->payload_json, tc.error.empty() ? R"({"new":true})" : R"({"old":true})");
  }
}

TEST_F(CardModel, WriteBackNeedsAConfiguredBaseAndASignIn) {
  const std::string id = index_card("k", "{}");
  // An empty base, a blank one and one containing REPLACE_ME all count as not configured.
  for (const char* base : {"", "  ", "https://REPLACE_ME.example"}) {
    auto sent = mark_card_sent(*client(std::string(base)), id, "s1", "k", json::object());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(backend::backend_error_to_string(sent.error()), "backend not configured");
  }
  // White space around the base is trimmed; a trailing "/" stays.
  (void)mark_card_sent(*client("  " + svc.base_url() + "/ "), id, "s1", "k", json::object());
  // The kept "/" meets the path's own leading "/". The call's result is ignored because only the
  // recorded target matters here.
  EXPECT_EQ(svc.requests().back().target, "//chat/sessions/s1/messages");

  svc.clear();
  // The access token is still stored, so it is the id token that a write-back needs.
  ASSERT_TRUE(store->remove("id_token"));
  auto unsigned_in = mark_card_sent(*client(), id, "s1", "k", json::object());
  ASSERT_FALSE(unsigned_in.has_value());
  EXPECT_EQ(backend::backend_error_to_string(unsigned_in.error()), "not signed in");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(CardModel, TimestampsAreUtcMillisecondsAndNeverBeforeTheEpoch) {
  clock->set(Clock::WallTime{std::chrono::milliseconds{1'741'597'200'987}});
  EXPECT_EQ(now_iso8601_millis(*client()), "2025-03-10T09:00:00.987Z");
  // Five seconds before the epoch is clamped to the epoch itself.
  clock->set(Clock::WallTime{std::chrono::milliseconds{-5'000}});
  EXPECT_EQ(now_iso8601_millis(*client()), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace tallowmere::cards
