// Dictations through `tallowmere --headless`, signed in against the fake
// service, with the test playing the HUD page: the dictation key held on
// the simulated keyboard, spoken audio on the simulated microphone, a
// canned-transcript model, the clean-up at the fake, and the insertion into
// the simulated focused field.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_dictation.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

using namespace std::chrono_literals;
using json::OrderedJson;

constexpr const char* k_canned = "hello from the dictation test";
constexpr const char* k_cleaned = "Hello from the dictation test.";
constexpr int k_dictation_vk = 92;

bool is_event(const OrderedJson& line, std::string_view name) {
  return line.contains("event") && line["event"] == name;
}

OrderedJson key(int vk, bool down) {
  OrderedJson line = OrderedJson::object();
  line["sim"] = "key";
  line["vk"] = vk;
  line["down"] = down;
  return line;
}

std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class HeadlessDictation : public ::testing::Test {
 protected:
  // Without speech the program runs without models, as before a first
  // download: nothing loads or warms up beside the test.
  virtual bool speaks() const { return true; }

  void SetUp() override {
    if (speaks()) {
      speech_ = speak_to_wav(files_ / "speech.wav", "Hello from the dictation test.", 48000, 2);
      model_ = generate_whisper_model(files_ / "canned.bin", {{0.0, 1.5, k_canned}}, "tiny128");
      ASSERT_TRUE(speech_ && model_) << "espeak-ng, sox or python3 missing";
    }
    ASSERT_TRUE(svc_.start({.tls = true}).has_value());
    OpenIdProvider::install(svc_);
    install_dictation_routes(svc_);
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc_), files_ / "endpoints.json").has_value());
    // The models are in place before start-up, as on a machine that has
    // run the program before.
    session_ = std::make_unique<HeadlessSession>(
        std::vector<std::string>{"--endpoints", (files_ / "endpoints.json").string()},
        ChildProcess::Env{{"TALLOWMERE_MODEL_HOST", "http://127.0.0.1:9"}, {"TALLOWMERE_WHISPER_THREADS", "1"}},
        std::nullopt, [this](const std::filesystem::path& data) {
          if (!model_) return;
          const auto folder = data / "ai.tallowmere.app";
          std::filesystem::create_directories(folder);
          std::filesystem::copy_file(*model_, folder / "ggml-base.en.bin");
          std::filesystem::copy_file(silero_model_path(), folder / "silero_vad.onnx");
        });
    auto user = sign_in_through_driver(*session_, svc_);
    ASSERT_TRUE(user.has_value()) << user.error();
  }

  // Reads lines until one matches; every line read is kept in lines_.
  OrderedJson read_until(const std::function<bool(const OrderedJson&)>& match) {
    for (int i = 0; i < 10000; ++i) {
      OrderedJson line = session_->next();
      if (line.is_null() || HasFatalFailure()) return OrderedJson();
      lines_.push_back(line);
      if (match(line)) return line;
    }
    ADD_FAILURE() << "no matching line";
    return OrderedJson();
  }

  // Every line of the run so far, those read here and those kept by the
  // session while it waited for answers.
  std::vector<OrderedJson> all_lines() const {
    std::vector<OrderedJson> out = lines_;
    out.insert(out.end(), session_->seen().begin(), session_->seen().end());
    return out;
  }

  OrderedJson ok(std::string_view cmd, OrderedJson args = OrderedJson::object()) {
    OrderedJson answer = session_->call(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << json::dump(answer);
    return answer.contains("ok") ? answer["ok"] : OrderedJson();
  }

  TempDir files_;
  std::optional<std::filesystem::path> speech_;
  std::optional<std::filesystem::path> model_;
  FakeService svc_;
  std::unique_ptr<HeadlessSession> session_;
  std::vector<OrderedJson> lines_;
};

// The whole road: the key is only announced, the page reads where the text
// goes and starts listening; on the release it takes the transcript, has it
// cleaned with that context and inserts the clean text into the field it
// started in.
TEST_F(HeadlessDictation, HeldKeySpokenWordsCleanedAndInsertedIntoTheFocusedField) {
  session_->send(R"({"sim":"focus","app":"telegram-desktop","field":"editable","value":"Sure, ",)"
                 R"("title":"Ann Lee","screen":["Are you coming tonight?"]})");
  OrderedJson microphone = OrderedJson::object();
  microphone["sim"] = "microphone";
  microphone["wav"] = speech_->string();
  session_->send_json(microphone);

  session_->send_json(key(k_dictation_vk, true));
  const OrderedJson press = read_until([](const OrderedJson& l) { return is_event(l, "tallowmere://hotkey"); });
  EXPECT_EQ(json::dump(press["payload"]), R"({"role":"dictation","phase":"press","heldMs":0,"altHeld":false})");
  EXPECT_EQ(ok("dictation_active"), false);  // the key alone starts nothing

  // The page on the press.
  EXPECT_EQ(ok("track_dictation_field"), "Sure, ");
  const OrderedJson screen = ok("dictation_screen_context", OrderedJson{{"includeScreen", true}});
  EXPECT_EQ(json::dump(screen),
            R"({"appBundleId":"telegram-desktop","windowTitle":"Ann Lee","screenContext":"Are you coming tonight?",)"
            R"("recipientHint":"Ann Lee"})");
  const OrderedJson caret = ok("dictation_context");
  EXPECT_EQ(json::dump(caret), R"({"before":"Sure, ","after":""})");
  const OrderedJson app = ok("frontmost_app");
  EXPECT_EQ(app, "telegram-desktop");
  EXPECT_EQ(ok("start_dictation"), OrderedJson(nullptr));
  EXPECT_EQ(ok("dictation_active"), true);

  const OrderedJson partial = read_until([](const OrderedJson& l) {
    return is_event(l, "tallowmere://transcript-partial") && l["payload"].contains("text");
  });
  EXPECT_EQ(partial["payload"]["text"], k_canned);

  session_->send_json(key(k_dictation_vk, false));
  const OrderedJson release = read_until([](const OrderedJson& l) {
    return is_event(l, "tallowmere://hotkey") && l["payload"]["phase"] == "release";
  });
  EXPECT_EQ(release["payload"]["role"], "dictation");

  // The page on the release: the stop record, with its keys in order.
  const OrderedJson stop = ok("stop_dictation");
  ASSERT_EQ(keys_of(stop), (std::vector<std::string>{"text", "holdMs"})) << json::dump(stop);
  EXPECT_EQ(stop["text"], k_canned);
  EXPECT_TRUE(stop["holdMs"].is_number_unsigned());
  EXPECT_EQ(ok("dictation_active"), false);

  svc_.clear();
  OrderedJson clean_args = OrderedJson::object();
  clean_args["transcript"] = stop["text"];
  clean_args["appContext"] = app;
  for (const auto& [k, v] : screen.items()) clean_args[k] = v;
  clean_args["contextBefore"] = caret["before"];
  clean_args["contextAfter"] = caret["after"];
  const OrderedJson cleaned = ok("clean_dictation", clean_args);
  EXPECT_EQ(json::dump(cleaned), std::string(R"({"text":")") + k_cleaned + R"(","appKind":"other"})");
  const auto sent = svc_.requests("POST", "/chat/dictation");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].bearer().has_value());
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The empty text after the caret is left out.
  EXPECT_EQ(sent[0].body,
            std::string(R"({"app_bundle_id":"telegram-desktop","app_context":"telegram-desktop",)"
                        R"("context_before":"Sure, ","recipient_hint":"Ann Lee",)"
                        R"("screen_context":"Are you coming tonight?","transcript":")") +
                k_canned + R"(","window_title":"Ann Lee"})");

  EXPECT_EQ(ok("focused_field"), "editable");
  const OrderedJson inserted = ok("insert_text", OrderedJson{{"text", cleaned["text"]}});
  EXPECT_EQ(json::dump(inserted), R"({"strategy":"sendInput","frontmostApp":"telegram-desktop","slackMentionsTagged":0})");
  EXPECT_EQ(ok("read_tracked_field"), std::string("Sure, ") + k_cleaned);
  EXPECT_EQ(ok("dictation_upsell", OrderedJson{{"transcript", stop["text"]}, {"appContext", app}})["tip"], "");

  const auto lines = all_lines();
  std::vector<std::string> inserts;
  for (const auto& l : lines) {
    if (l.value("sim", "") == "insert") inserts.push_back(json::dump(l));
  }
  EXPECT_EQ(inserts, (std::vector<std::string>{std::string(R"({"sim":"insert","strategy":"sendInput","text":")") +
                                                k_cleaned + "\"}"}));
  // A dictation draws no HUD state and reports no turn end of its own.
  for (const auto& l : lines) {
    EXPECT_FALSE(is_event(l, "tallowmere://turn-ended")) << json::dump(l);
    EXPECT_FALSE(is_event(l, "tallowmere://hud-state")) << json::dump(l);
  }
  EXPECT_EQ(session_->finish(), 0);
}

class HeadlessCleanUp : public HeadlessDictation {
 protected:
  bool speaks() const override { return false; }
};

// A clean-up that the service holds back keeps only itself waiting: the
// page can put the raw words in meanwhile, and the late answer still
// arrives once the service lets it go.
TEST_F(HeadlessCleanUp, StalledCleanUpBlocksNothingElse) {
  session_->send(R"({"sim":"focus","app":"gedit","field":"editable","value":""})");
  Reply held = Reply::stream({Chunk{R"({"text":"Late.","app_kind":"other"})", 0ms, "answer"}}, "application/json");
  held.chunked_encoding = false;
  svc_.enqueue("POST", "/chat/dictation", held);
  session_->call_async("clean", "clean_dictation", OrderedJson{{"transcript", "late"}});
  ASSERT_TRUE(svc_.wait_for_requests("POST", "/chat/dictation", 1, 20s));

  EXPECT_EQ(json::dump(ok("insert_text", OrderedJson{{"text", "late"}})),
            R"({"strategy":"valuePattern","frontmostApp":"gedit","slackMentionsTagged":0})");
  EXPECT_EQ(ok("stop_dictation"), (OrderedJson{{"text", ""}}));
  svc_.signal("answer");
  EXPECT_EQ(json::dump(session_->answer("clean")), R"({"id":"clean","ok":{"text":"Late.","appKind":"other"}})");
  EXPECT_EQ(svc_.requests("POST", "/chat/dictation").size(), 1u);
  EXPECT_EQ(session_->finish(), 0);
}

// A transcript of 100,000 characters goes to the clean-up whole, once, and
// the cleaned text reaches the field whole.
TEST_F(HeadlessCleanUp, LongTranscriptIsCleanedAndInsertedWhole) {
  session_->send(R"({"sim":"focus","app":"gedit","field":"editable","value":""})");
  std::string transcript;
  std::size_t characters = 0;
  for (; characters + 6 <= 100'000; characters += 6) transcript += "\u00e9tude ";  // 6 characters, 7 bytes
  transcript.append(100'000 - characters, 'x');
  const OrderedJson cleaned = ok("clean_dictation", OrderedJson{{"transcript", transcript}});
  const auto sent = svc_.requests("POST", "/chat/dictation");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, nlohmann::json({{"transcript", transcript}}).dump());
  // The fake's clean-up ends the sentence with a full stop.
  ASSERT_EQ(cleaned["text"], transcript + ".");
  EXPECT_EQ(ok("insert_text", OrderedJson{{"text", cleaned["text"]}})["strategy"], "valuePattern");
  const OrderedJson field = ok("track_dictation_field");
  EXPECT_EQ(field, transcript + ".");
  EXPECT_EQ(session_->finish(), 0);
}

// Two starts sent together: one dictation runs, the other is refused with
// the microphone's own text, and the one that runs still stops normally.
TEST_F(HeadlessDictation, TwoStartsAtOnceLeaveOneDictation) {
  OrderedJson microphone = OrderedJson::object();
  microphone["sim"] = "microphone";
  microphone["wav"] = speech_->string();
  session_->send_json(microphone);
  session_->call_async("first", "start_dictation", OrderedJson::object());
  session_->call_async("second", "start_dictation", OrderedJson::object());
  const OrderedJson first = session_->answer("first");
  const OrderedJson second = session_->answer("second");
  const int started = (first.contains("ok") ? 1 : 0) + (second.contains("ok") ? 1 : 0);
  EXPECT_EQ(started, 1) << json::dump(first) << json::dump(second);
  const OrderedJson& refused = first.contains("err") ? first : second;
  EXPECT_EQ(refused["err"], "device unavailable: already recording");
  EXPECT_EQ(ok("dictation_active"), true);

  read_until([](const OrderedJson& l) {
    return is_event(l, "tallowmere://transcript-partial") && l["payload"].contains("text");
  });
  EXPECT_EQ(ok("stop_dictation")["text"], k_canned);
  EXPECT_EQ(json::dump(ok("stop_dictation")), R"({"text":""})");
  // The microphone is free again for the next dictation.
  EXPECT_EQ(ok("start_dictation"), OrderedJson(nullptr));
  EXPECT_TRUE(ok("stop_dictation").contains("text"));
  EXPECT_EQ(session_->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
