// The reply-target picker: the index chosen, its bounds, and a payload
// changed in its own keys only.
#include <gtest/gtest.h>

#include "catchup/card_fixture.h"
#include "catchup/reply_target.h"

namespace tallowmere::catchup {
namespace {

using nlohmann::json;

// Puts picker cards into the fixture, picks or dismisses on them, and reads back what was saved.
// The helpers pick and dismiss turn each result into a string: the saved payload or "null" on
// success, the error text otherwise. Cards stay stored between calls, so a later pick or dismissal
// works on the payload the earlier one left.
class ReplyTargets : public test::CatchupCardFixture {
 protected:
  std::string pick(const std::string& id, std::optional<std::uint64_t> candidate_index,
                   std::optional<std::uint64_t> index) {
    auto saved = pick_reply_target(*client, id, candidate_index, index);
    return saved ? saved->payload_json.value_or("") : backend::backend_error_to_string(saved.error());
  }
  std::string dismiss(const std::string& id) {
    auto done = dismiss_reply_target(*client, id);
    return done ? "null" : backend::backend_error_to_string(done.error());
  }
  // The candidates are a string, an object and a number, so an index counts elements whatever
  // their shape. The "note" key is there to show that unrelated keys survive.
  const json three = {{"candidates", {"a", {{"id", "m2"}}, 3}}, {"status", "pending"}, {"note", "kept"}};
};

TEST_F(ReplyTargets, PickRecordsTheIndexWithinTheCandidates) {
  put_thread("t1");
  // p1 sits in its own thread while the others are in "assistant". The call is given the card id
  // alone and still has to find it.
  put_card("t1", "p1", "replyTargetPicker", three.dump(), "sent");
  // Four payloads with no usable list: candidates as an object, no candidates, an array at the
  // top, and broken JSON. The first three are reported as an index out of range, the last as a
  // decode fault.
  put_card("assistant", "p2", "replyTargetPicker", json{{"candidates", json::object()}}.dump());
  put_card("assistant", "p3", "replyTargetPicker", R"({"note":1})");
  put_card("assistant", "p4", "replyTargetPicker", R"([1,2])");
  put_card("assistant", "p5", "replyTargetPicker", R"({"candidates":[1],)");
  // candidate_index wins when both are given, so 1 and 0 record 1. Three candidates allow 0 to 2,
  // which makes 3 the first index refused. A candidate_index that is too large does not fall back
  // to a valid index. The second row also shows that a card already picked can be picked again.
  const struct {
    std::string id;
    std::optional<std::uint64_t> candidate_index, index;
    std::string answer;  // the saved payload text, or the rejection
  } cases[] = {
      {"p1", 1, 0, R"({"candidates":["a",{"id":"m2"},3],"note":"kept","pickedIndex":1,"status":"picked"})"},
      {"p1", std::nullopt, 2, R"({"candidates":["a",{"id":"m2"},3],"note":"kept","pickedIndex":2,"status":"picked"})"},
      {"p1", 3, std::nullopt, "decode: index_out_of_range"},
      {"p1", std::numeric_limits<std::uint64_t>::max(), 0, "decode: index_out_of_range"},
      {"p2", 0, std::nullopt, "decode: index_out_of_range"},
      {"p3", 0, std::nullopt, "decode: index_out_of_range"},
      {"p4", 0, std::nullopt, "decode: index_out_of_range"},
      {"p5", 0, std::nullopt, "decode: "},
      {"nowhere", 0, std::nullopt, "decode: message_not_found"},
  };
  for (const auto& tc : cases) {
    // Forgets the requests of the previous row so that write-backs are counted per row; the cards
    // stay.
    svc.clear();
    const std::string got = pick(tc.id, tc.candidate_index, tc.index);
    EXPECT_TRUE(got.starts_with(tc.answer)) << tc.id << " -> " << got;
    // An expected answer starting with "{" is a saved payload and needs one write-back. A
    // rejection must write nothing.
    EXPECT_EQ(write_backs().size(), tc.answer.starts_with("{") ? 1u : 0u);
  }
  // Only the payload changed: the card's status and body are as they were.
  const auto card = stored("t1", "p1");
  EXPECT_EQ(card["status"], "sent");
  EXPECT_EQ(card["body_plaintext"], "Drafted reply");
  EXPECT_EQ(card["kind"], "replyTargetPicker");

  svc.clear();
  EXPECT_EQ(pick("p1", std::nullopt, std::nullopt), "missing candidate index");
  // Without an index the call stops before it even looks the card up.
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(ReplyTargets, DismissSetsOnlyTheStatus) {
  put_card("assistant", "d1", "replyTargetPicker", "{}");
  put_card("assistant", "d2", "replyTargetPicker", std::nullopt);
  put_card("assistant", "d3", "replyTargetPicker", "null");
  put_card("assistant", "d4", "replyTargetPicker", R"(["a"])");
  put_card("assistant", "d5", "replyTargetPicker", three.dump());
  // Picks first, so that the dismissal below starts from a payload that already has a pickedIndex
  // and must keep it.
  ASSERT_TRUE(pick("d5", 0, std::nullopt).starts_with("{"));
  for (const char* id : {"d1", "d2", "d3"}) {
    EXPECT_EQ(dismiss(id), "null") << id;
    // An empty object, no payload and a JSON null all end up as the same new object.
    EXPECT_EQ(stored("assistant", id)["payload_json"], R"({"status":"dismissed"})") << id;
  }
  EXPECT_EQ(dismiss("d5"), "null");
  EXPECT_EQ(stored("assistant", "d5")["payload_json"],
            R"({"candidates":["a",{"id":"m2"},3],"note":"kept","pickedIndex":0,"status":"dismissed"})");
  svc.clear();
  // An array cannot hold a status key, so it is refused and left as it was. Picking on such a
  // payload reports index_out_of_range instead.
  EXPECT_EQ(dismiss("d4"), "decode: bad payload json: not a JSON object");
  EXPECT_TRUE(write_backs().empty());
  EXPECT_EQ(stored("assistant", "d4")["payload_json"], R"(["a"])");
}

}  // namespace
}  // namespace tallowmere::catchup
