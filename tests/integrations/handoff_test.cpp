// Browser hand-off requests against the fake assistant host over HTTPS: the
// id rule and the other checks made before anything is sent, the status
// classes of every request, the frame's bytes and headers, the input batch
// bound, and the time limit of a reply that never ends.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/mod.h"
#include "handoff/handoff.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_handoff.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere::handoff {
namespace {

using nlohmann::json;
using test::FakeHandoffHost;
using test::Reply;

// Calls the hand-off functions with a client bound to a fake assistant host over TLS and compares
// the outcomes as the exact text the UI would get. Pure rules for ids and frame headers are tested
// without a fixture; the other tests go through the host's routes or through replies queued ahead
// of them. A poll that has to wait runs on a second thread, and the test thread acts once the
// service has seen the request. Time limits run on a virtual clock, so they are reached by
// advancing it.
constexpr const char* k_id = "hand_off-0123456789";
// Queued replies and request counts match on this path without its query, while a recorded target
// includes the query.
const std::string k_base = std::string("/v1/browser-handoff/") + k_id;

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    FakeHandoffHost::install(host, svc, svc);
    // Opens the hand-off on the host, so that requests for k_id find a live one unless a test ends
    // it.
    host->open(k_id);
    // The client is given the service's CA file, since it has to accept the certificate the fake
    // presents over HTTPS.
    http = backend::HttpClient::create(backend::backend_http_settings(svc.ca_file())).value();
    ASSERT_TRUE(store->set("access_token", "acc-1"));
    ASSERT_TRUE(store->set("id_token", "id-1"));
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 3600)));
    // The config stays empty because these calls go to the connection host bound on the next line
    // and not to a configured base.
    client = backend::BackendClient::create({.config = {}, .http = http, .store = store, .clock = clock});
    client->replace_connection_host(svc.host_and_port());
  }
  // The end-request test stops the service itself, so the stop here can be the second one for the
  // same service.
  void TearDown() override {
    host->shut_down();
    svc.stop();
  }

  // A reply as the UI gets its text (a frame comes as text already).
  static std::string text_of(const tallowmere::json::OrderedJson& value) { return tallowmere::json::dump(value); }
  static std::string text_of(const std::string& text) { return text; }
  // Returns the error text. If the call succeeded after all, it records a failure with the reply
  // and returns an empty string, so the caller's comparison still has something to compare and no
  // missing error is read.
  template <class T>
  std::string rejected(const std::expected<T, HandoffError>& outcome) {
    EXPECT_FALSE(outcome.has_value()) << (outcome ? text_of(*outcome) : "");
    return outcome ? "" : handoff_error_text(outcome.error());
  }
  // The mirror image of rejected: an unexpected error is recorded with its text, and the empty
  // string stands for the missing reply.
  template <class T>
  std::string answered(const std::expected<T, HandoffError>& outcome) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : handoff_error_text(outcome.error()));
    return outcome ? text_of(*outcome) : "";
  }

  test::FakeService svc;
  std::shared_ptr<FakeHandoffHost> host = std::make_shared<FakeHandoffHost>();
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<backend::BackendClient> client;
};

TEST(HandoffRules, IdsAndKinds) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(64, 'Z'), true},
      {std::string(65, 'Z'), false},
      {"abc_DEF-0123456789", true},
      {"abcdefghijklmno.", false},
      {"abcdefgh/ijklmnop", false},
      {"abcdefgh%2Fijklmnop", false},
      {"abcdefghijklmnop ", false},
      {"abcdefghijklmn\xC3\xA9", false},
  };
  // The length may be 16 to 64 bytes, made of ASCII letters, digits, underscore and hyphen. The
  // dotted id and the one ending in a two-byte letter are both exactly 16 bytes long, so they fail
  // for their characters alone. An escaped slash fails because of its percent sign.
  for (const auto& c : cases) EXPECT_EQ(is_valid_handoff_id(c.id), c.valid) << c.id;

  // Both the plain kind and its "_proposal" form count, the case of the letters matters, and a
  // hand-off isn't an approval.
  EXPECT_TRUE(is_browser_handoff_kind("browser_handoff"));
  EXPECT_TRUE(is_browser_handoff_kind("browser_handoff_proposal"));
  EXPECT_FALSE(is_browser_handoff_kind("Browser_handoff"));
  EXPECT_TRUE(is_browser_approval_kind("browser_approval"));
  EXPECT_TRUE(is_browser_approval_kind("browser_approval_proposal"));
  EXPECT_FALSE(is_browser_approval_kind("browser_handoff"));
}

TEST(HandoffRules, FrameHeaders) {
  // One header text is read in two ways: as a 64-bit sequence number that falls back to 0, and as
  // a 32-bit dimension that falls back to the default passed in.
  const struct {
    std::optional<std::string_view> value;
    std::uint64_t seq;
    std::uint32_t width;
  } numbers[] = {
      {std::nullopt, 0, 1366},
      {"", 0, 1366},
      {" 42 ", 42, 42},
      {"+7", 7, 7},
      {"-7", 0, 1366},
      {"4a", 0, 1366},
      {"1920", 1920, 1920},
      {"0", 0, 0},
      {"4294967296", 4294967296ull, 1366},
      {"18446744073709551615", 18446744073709551615ull, 1366},
      {"123456789012345678901", 0, 1366},
      {"++1", 0, 1366},
  };
  for (const auto& c : numbers) {
    // Blanks around the number and a single plus sign are accepted. 4294967296 is 2^32, so it is
    // kept as a sequence number but is one too large for a width, which becomes 1366. The 21-digit
    // number overflows 64 bits and gives 0 instead of the largest value. A width of "0" is a valid
    // zero and doesn't bring in the default.
    EXPECT_EQ(frame_seq(c.value), c.seq) << c.value.value_or("(absent)");
    EXPECT_EQ(frame_dimension(c.value, 1366), c.width) << c.value.value_or("(absent)");
  }

  const struct {
    std::string_view header;
    std::string_view url;
  } urls[] = {
      {"https%3A%2F%2Fshop.example%2Fa%20b", "https://shop.example/a b"},
      {"a%2fb%3a", "a/b:"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"a+b", "a+b"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"bad%FFbyte", "bad\xEF\xBF\xBD" "byte"},
  };
  // Escapes decode with either case of hex digits. A broken escape such as "%zz" or a lone percent
  // sign stays as it is, and a plus isn't turned into a space. A byte that isn't valid UTF-8, here
  // FF, becomes the replacement character EF BF BD.
  for (const auto& c : urls) EXPECT_EQ(decode_frame_url(c.header), c.url) << c.header;

  EXPECT_TRUE(is_visible_header_value("a b\t~"));
  EXPECT_FALSE(is_visible_header_value("caf\xC3\xA9"));
  // The length is given explicitly, because a view made from the literal alone would end at the
  // NUL and miss the byte under test.
  EXPECT_FALSE(is_visible_header_value(std::string_view("a\0b", 3)));
}

TEST_F(Handoff, NothingIsSentWithoutAValidIdAHostAndAToken) {
  for (const std::string& id : {std::string(15, 'a'), std::string(65, 'a'), std::string("abcdefgh/ijklmnop"),
                               std::string("abcdefgh%2Fijklmnop")}) {
    // The host and the token are both in place at this point, so the id is the only reason for the
    // refusal.
    EXPECT_EQ(rejected(next_frame(*client, id, 0)), "This hand-off card is malformed.") << id;
    EXPECT_EQ(rejected(check_handoff(*client, id)), "This hand-off card is malformed.") << id;
    auto end = handoff_request(*client, id);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(handoff_error_text(end.error()), "This hand-off card is malformed.");
  }
  // No host bound: that is what the user hears, even when signed out too.
  client->replace_connection_host(std::nullopt);
  EXPECT_EQ(rejected(handoff_status(*client, k_id)), "Your assistant isn't connected yet.");
  // Host and token are now both missing, and the unchanged message shows that the host is checked
  // first.
  ASSERT_TRUE(store->remove("access_token"));
  EXPECT_EQ(rejected(handoff_status(*client, k_id)), "Your assistant isn't connected yet.");
  client->replace_connection_host(svc.host_and_port());
  // With the host bound again, the missing token is the one thing left to report.
  EXPECT_EQ(rejected(send_handoff_input(*client, k_id, json::array())), "Sign in again to continue.");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(Handoff, FrameCarriesTheBodyBytesAndItsHeaders) {
  const std::string bytes = FakeHandoffHost::jpeg_like("first", 700);
  // The address contains a space and a non-ASCII letter, and the reply must show both decoded
  // again after their trip through a header.
  host->push_frame(k_id, {5, bytes, "https://shop.example/cart?q=a b&x=caf\xC3\xA9", 1920, 1080});
  const std::string reply = answered(next_frame(*client, k_id, 0));
  EXPECT_EQ(reply, R"({"b64":")" + base64_encode(bytes) +
                       R"(","seq":5,"url":"https://shop.example/cart?q=a b&x=caf)" "\xC3\xA9" R"(","width":1920,"height":1080})");
  auto sent = svc.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "GET " + k_base + "/frame?since=0&wait=3000");
  EXPECT_EQ(sent[0].bearer(), "acc-1");

  // Without any of the headers, and with a body that is no image at all:
  // delivered with the defaults, the bytes as they came.
  svc.enqueue("GET", k_base + "/frame", Reply::text(200, "not an image", "text/html"));
  // The largest 64-bit number must reach the query unsigned and unrounded. The type text/html
  // isn't held against the reply.
  EXPECT_EQ(answered(next_frame(*client, k_id, 18446744073709551615ull)),
            R"({"b64":"bm90IGFuIGltYWdl","seq":0,"url":"","width":1366,"height":768})");
  EXPECT_EQ(svc.requests().back().target, k_base + "/frame?since=18446744073709551615&wait=3000");
  // A 200 with an empty body is still a frame, with an empty b64, whereas a 204 gives null.
  svc.enqueue("GET", k_base + "/frame", Reply::empty(200));
  EXPECT_EQ(answered(next_frame(*client, k_id, 1)), R"({"b64":"","seq":0,"url":"","width":1366,"height":768})");
}

// The frame's reply is written by hand for speed; its bytes must be those
// the JSON library writes for the same value, whatever the page address
// holds once decoded and whatever the body's length does to the padding.
TEST_F(Handoff, FrameTextIsTheJsonValueDumped) {
  // The sizes cover the ways base64 can end: 1 byte needs two padding signs, 2 bytes need one and
  // 3 bytes none. The last size, 1048577, leaves a remainder of 2 and so needs one. The addresses
  // bring quotes, backslashes, control characters, a NUL, line separators, an emoji and invalid
  // UTF-8, where escaping by hand could differ from the library.
  const struct {
    std::size_t size;
    std::string seq, url, width, height;  // header values; empty: absent
  } cases[] = {
      {0, "", "", "", ""},
      {1, "1", "https%3A%2F%2Fshop.example%2F", "0", "0"},
      {2, "18446744073709551615", "q%3D%22x%22%26b%3D%5Cback%2Fslash", "4294967295", "1"},
      {3, "7", "%0A%09%0D%08%0C%01%1F%7F%00end", "800", "600"},
      {4, "8", "caf%C3%A9%20%E2%80%A8%E2%80%A9%20%F0%9F%98%80", "1", "2"},
      {5, "9", "bad%FF%C0%AFbyte%ED%A0%80", "x", "-1"},
      {(std::size_t{1} << 20) + 1, "10", "https://shop.example/cart?q=a+b", "1366", "768"},
  };
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    Reply reply = Reply::text(200, bytes, "image/jpeg");
    // Turns an empty table cell into an absent header. The view it returns points into the table's
    // string, which outlives its use.
    auto header = [](const std::string& value) {
      return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
    };
    if (!c.seq.empty()) reply.with_header("x-handoff-seq", c.seq);
    if (!c.url.empty()) reply.with_header("x-handoff-url", c.url);
    if (!c.width.empty()) reply.with_header("x-handoff-width", c.width);
    if (!c.height.empty()) reply.with_header("x-handoff-height", c.height);
    svc.enqueue("GET", k_base + "/frame", std::move(reply));
    // The ordered type keeps the keys in the order written here, which must be the order of the
    // reply. The expected fields come from the same header functions, so this test checks how the
    // text is written; the reading rules have their own test above.
    const tallowmere::json::OrderedJson value = {
        {"b64", base64_encode(std::string_view(bytes))},
        {"seq", frame_seq(header(c.seq))},
        {"url", c.url.empty() ? std::string() : decode_frame_url(c.url)},
        {"width", frame_dimension(header(c.width), 1366)},
        {"height", frame_dimension(header(c.height), 768)},
    };
    EXPECT_EQ(answered(next_frame(*client, k_id, 0)), tallowmere::json::dump(value)) << c.url;
  }
}

TEST_F(Handoff, FrameStatusClasses) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it must be taken off again before the
  // vector goes out of scope.
  log::set_console_sink([&](std::string_view line) { lines.emplace_back(line); });
  const struct {
    int status;
    std::string reply;  // or the rejection
  } cases[] = {
      {204, "null"},
      {404, R"({"ended":true})"},
      {502, R"({"ended":true})"},
      {500, "Hand-off request failed (http 500)."},
      {401, "Hand-off request failed (http 401)."},
  };
  // 204 means no new frame and gives null. 404 and 502 both mean that the hand-off is over, which
  // is an answer and not an error. The other two failures are rejected with their status.
  for (const auto& c : cases) {
    svc.enqueue("GET", k_base + "/frame", c.status == 204 ? Reply::empty(204) : Reply::text(c.status, "{}"));
    auto outcome = next_frame(*client, k_id, 3);
    EXPECT_EQ(outcome ? *outcome : handoff_error_text(outcome.error()), c.reply) << c.status;
  }
  log::set_console_sink(nullptr);
  std::size_t terminal = 0;
  for (const auto& line : lines) {
    if (line.find("browser_handoff: frame: terminal") != std::string::npos) {
      ++terminal;
      EXPECT_NE(line.find("status="), std::string::npos) << line;
    }
  }
  // Just the 404 and the 502 are logged as terminal.
  EXPECT_EQ(terminal, 2u);

  // A hand-off that ends while the poll waits answers the poll at once.
  auto poll = std::async(std::launch::async, [&] { return next_frame(*client, k_id, 0); });
  // Five requests came from the table, so the sixth is this poll. Ending the hand-off before it
  // arrives wouldn't show that a waiting poll is released.
  ASSERT_TRUE(svc.wait_for_requests("GET", k_base + "/frame", 6));
  host->end(k_id);
  EXPECT_EQ(answered(poll.get()), R"({"ended":true})");
}

TEST_F(Handoff, OversizedFrameIsRefusedAfterItsLimit) {
  // 50 MB of "frame": read no further than the limit, then refused.
  Reply huge = Reply::text(200, std::string(50u << 20, 'x'), "image/jpeg");
  svc.enqueue("GET", k_base + "/frame", std::move(huge));
  // The limit is 16 times 2^20 bytes and the body is 50 times 2^20. The refusal is an error and
  // isn't taken for the end of the hand-off.
  EXPECT_EQ(rejected(next_frame(*client, k_id, 0)), "Bad hand-off response: reply larger than 16777216 bytes");
}

TEST_F(Handoff, ReplyThatNeverEndsMeetsTheTimeLimit) {
  svc.enqueue("GET", k_base, [] {
    Reply r = Reply::stream({{R"({"state":"act)"}}, "application/json");
    // The body starts a JSON text and then stays open, so the call can finish only through its
    // time limit.
    r.endless = true;
    return r;
  }());
  // The call blocks, so it runs on another thread while this one moves the clock.
  auto status = std::async(std::launch::async, [&] { return handoff_status(*client, k_id); });
  ASSERT_TRUE(svc.wait_for_requests("GET", k_base, 1));
  // After 14 seconds of virtual time the call must still be waiting, and one more second must end
  // it, which puts the limit above 14 and at no more than 15 seconds. The 300 ms wait below is
  // real time, giving a call that ends too early the chance to show.
  clock->advance(std::chrono::milliseconds(14'000));
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1'000));
  EXPECT_EQ(rejected(status.get()), "Couldn't reach Kelu: operation timed out for url (https://" +
                                        svc.host_and_port() + k_base + ")");
}

TEST_F(Handoff, CheckStatusAndInputReplies) {
  EXPECT_EQ(answered(check_handoff(*client, k_id)), R"({"pending":true,"kind":"login"})");
  const struct {
    Reply reply;
    std::string check;
  } checks[] = {
      {Reply::json(200, {{"pending", "yes"}, {"kind", "login"}}), R"({"pending":false,"kind":null})"},
      {Reply::json(200, {{"pending", true}, {"kind", std::string(40, 'k')}}),
       R"({"pending":true,"kind":")" + std::string(32, 'k') + "\"}"},
      {Reply::json(200, {{"pending", true}, {"kind", 7}}), R"({"pending":true,"kind":null})"},
      {Reply::json(200, json::array({true})), R"({"pending":false,"kind":null})"},
      {Reply::json(502, {}), "null"},
  };
  // Pending needs a JSON true; with "yes" the kind is dropped as well. A kind of 40 characters is
  // cut to 32, and one that isn't a string becomes null while pending stays true. A 502 gives null
  // in place of a check result.
  for (const auto& c : checks) {
    svc.enqueue("GET", k_base + "/check", c.reply);
    EXPECT_EQ(answered(check_handoff(*client, k_id)), c.check);
  }

  // The host's record as it came, key order and all.
  svc.enqueue("GET", k_base, Reply::text(200, R"({"zeta":1,"alpha":{"b":2,"a":1}})", "application/json"));
  EXPECT_EQ(answered(handoff_status(*client, k_id)), R"({"zeta":1,"alpha":{"b":2,"a":1}})");
  // An empty body under a 200 can't be read as JSON and is an error, while the 404 further down
  // gives null.
  svc.enqueue("GET", k_base, Reply::text(200, "", "application/json"));
  EXPECT_TRUE(rejected(handoff_status(*client, k_id)).starts_with("Bad hand-off response: ")) ;
  svc.enqueue("GET", k_base, Reply::json(404, {}));
  EXPECT_EQ(answered(handoff_status(*client, k_id)), "null");

  json events = json::array();
  for (int i = 0; i < 120; ++i) events.push_back({{"t", "move"}, {"x", i}, {"y", 1}});
  // One call delivers at most 50 events and drops the rest. Of x = 0 to 119, the host gets 0 to
  // 49, so the first ones are kept in order.
  EXPECT_EQ(answered(send_handoff_input(*client, k_id, events)), R"({"accepted":50,"ok":true})");
  ASSERT_EQ(host->inputs(k_id).size(), 50u);
  EXPECT_EQ(host->inputs(k_id).back()["x"], 49);
  // An empty batch is still sent and answered.
  EXPECT_EQ(answered(send_handoff_input(*client, k_id, json::array())), R"({"accepted":0,"ok":true})");
  EXPECT_EQ(svc.requests().back().body, R"({"events":[]})");
  EXPECT_EQ(svc.requests().back().header("content-type"), "application/json");

  // With a password field in focus the host adds "blocked" to its answer, and the field must reach
  // the caller.
  host->set_password_focus(k_id, true);
  EXPECT_EQ(answered(send_handoff_input(*client, k_id, json::array({{{"t", "text"}, {"b64", "aGk="}}}))),
            R"({"accepted":1,"blocked":"password_field","ok":true})");
}

// The result has three outcomes: true when this call ended the hand-off, false when it was already
// over (404 or 502), and an error for other failures.
TEST_F(Handoff, EndRequest) {
  auto ended = handoff_request(*client, k_id);
  ASSERT_TRUE(ended.has_value()) << handoff_error_text(ended.error());
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(host->ended(k_id));
  auto again = handoff_request(*client, k_id);  // 404: already over
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  svc.enqueue("POST", k_base + "/end", Reply::json(502, {}));
  // An expected compares equal to false only if it holds a value, so an error would fail here too.
  EXPECT_EQ(handoff_request(*client, k_id), false);
  svc.enqueue("POST", k_base + "/end", Reply::json(500, {}));
  auto failed = handoff_request(*client, k_id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(handoff_error_text(failed.error()), "Hand-off request failed (http 500).");

  auto sent = svc.requests("POST", k_base + "/end");
  // Four calls made four requests, so neither the 502 nor the 500 was retried.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].bearer(), "acc-1");

  // Nobody listening: the HTTP client's own text.
  svc.stop();
  auto unreachable = handoff_request(*client, k_id);
  ASSERT_FALSE(unreachable.has_value());
  // Only the start of the text is compared; the rest is printed if the check fails.
  EXPECT_TRUE(handoff_error_text(unreachable.error()).starts_with("Couldn't reach Kelu: error trying to connect"))
      << handoff_error_text(unreachable.error());
}

}  // namespace
}  // namespace tallowmere::handoff
