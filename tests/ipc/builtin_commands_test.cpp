// Text insertion, the focused field, the dictation slot and the HUD approval
// commands, through the real table with simulated platform objects.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app_state.h"
#include "ipc/builtin.h"
#include "ipc/dispatcher.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"

namespace tallowmere::ipc {
namespace {

using json::Json;
using json::OrderedJson;
using namespace std::chrono_literals;

class BuiltinCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}, {true, std::nullopt}); }

  void start(platform::sim::TextScript text, platform::sim::MicrophoneScript microphone) {
    auto objects = platform::sim::make_platform();
    auto sim_text = std::make_unique<platform::sim::SimText>(std::move(text));
    text_ = sim_text.get();
    objects.text_backend = std::move(sim_text);
    objects.microphone_backend = std::make_unique<platform::sim::SimMicrophone>(std::move(microphone));
    state_ = std::make_shared<app::AppState>(std::move(objects), nullptr);
    state_->overlay_backend->init(shell_.hud_overlay_window());
    shell_.manage(state_);
  }

  // Runs a command, sync or async, and waits (with a deadline) for its answer.
  std::string invoke(std::string name, Json args = Json::object()) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<std::string> answer;
    };
    auto slot = std::make_shared<Slot>();
    Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(args);
    inv.window = "hud";
    inv.shell = &shell_;
    inv.responder = Responder([slot](std::expected<std::string, OrderedJson> answer) {
      std::lock_guard lock(slot->mutex);
      slot->answer = answer ? "ok " + *answer : "err " + json::dump(answer.error());
      slot->done.notify_all();
    });
    bridge_invoke(std::move(inv));
    std::unique_lock lock(slot->mutex);
    slot->done.wait_for(lock, 10s, [&] { return slot->answer.has_value(); });
    return slot->answer.value_or("unanswered");
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& b : shell_.received(shell::k_main_window)) out.push_back(b.event + " " + b.payload_json);
    return out;
  }

  shell::HeadlessShell shell_;
  std::shared_ptr<app::AppState> state_;
  platform::sim::SimText* text_ = nullptr;
};

TEST_F(BuiltinCommandsTest, InsertTextReportsStrategyAndForegroundApplication) {
  text_->set_script({platform::k_field_editable, std::string(" Slack.EXE "), platform::InsertStrategy::ValuePattern});
  // In Slack without a contacts store the text goes in unchanged, untagged.
  EXPECT_EQ(invoke("insert_text", {{"text", "hi @Ann"}}),
            R"(ok {"strategy":"valuePattern","frontmostApp":" Slack.EXE ","slackMentionsTagged":0})");
  EXPECT_EQ(text_->inserted(), std::vector<std::string>{"hi @Ann"});
}

TEST_F(BuiltinCommandsTest, InsertTextEmptyTypesNothingAndSecureFieldsAreRefused) {
  text_->set_script({platform::k_field_secure, std::nullopt});
  EXPECT_EQ(invoke("insert_text", {{"text", ""}, {"slackAutoTag", nullptr}}),
            R"(ok {"strategy":"sendInput","frontmostApp":null,"slackMentionsTagged":0})");
  EXPECT_EQ(invoke("insert_text", {{"text", "hunter2"}, {"slackAutoTag", false}}),
            R"(err "permission denied: focused field is secure; refusing to insert")");
  EXPECT_TRUE(text_->inserted().empty());
}

TEST_F(BuiltinCommandsTest, FocusedFieldClasses) {
  const std::pair<int, const char*> cases[] = {{0, "editable"}, {1, "secure"}, {2, "none"}, {7, "none"}};
  for (const auto& [field_class, expected] : cases) {
    text_->set_script({field_class, std::nullopt});
    EXPECT_EQ(invoke("focused_field"), std::string("ok \"") + expected + "\"") << field_class;
  }
}

TEST_F(BuiltinCommandsTest, ReplaceLastInsertionOnlyWhenTheTextIsStillThere) {
  text_->set_script({platform::k_field_editable, std::nullopt});
  ASSERT_EQ(invoke("insert_text", {{"text", "teh cat"}}).substr(0, 3), "ok ");
  EXPECT_EQ(invoke("replace_last_insertion", {{"previous", "the cat"}, {"replacement", "x"}}), "ok false");
  EXPECT_EQ(invoke("replace_last_insertion", {{"previous", "teh cat"}, {"replacement", "the cat"}}), "ok true");
  EXPECT_EQ(text_->inserted(), std::vector<std::string>{"the cat"});
}

TEST_F(BuiltinCommandsTest, StartDictationWithoutMicrophoneIsRefusedAndChangesNothing) {
  shell::HeadlessShell shell;
  auto objects = platform::sim::make_platform();
  objects.microphone_backend = std::make_unique<platform::sim::SimMicrophone>(
      platform::sim::MicrophoneScript{true, std::string("format unreadable")});
  auto state = std::make_shared<app::AppState>(std::move(objects), nullptr);
  shell.manage(state);
  std::optional<std::string> answer;
  std::mutex m;
  std::condition_variable cv;
  bridge_invoke(Invocation{"start_dictation", Json::object(), "hud", &shell,
                           Responder([&](std::expected<std::string, OrderedJson> a) {
                             std::lock_guard lock(m);
                             answer = a ? *a : json::dump(a.error());
                             cv.notify_all();
                           })});
  std::unique_lock lock(m);
  cv.wait_for(lock, 10s, [&] { return answer.has_value(); });
  EXPECT_EQ(answer.value_or(""), json::dump(Json(std::string(builtin::k_microphone_off))));
  EXPECT_TRUE(state->current_voice_turn.lock().empty());
}

TEST_F(BuiltinCommandsTest, StopDictationWithoutADictationHidesTheHudQuietly) {
  ASSERT_TRUE(shell_.show_window(shell::k_hud_window));
  ASSERT_TRUE(shell_.set_click_through(shell::k_hud_window, false));
  EXPECT_EQ(invoke("dictation_active"), "ok false");
  EXPECT_EQ(invoke("stop_dictation"), R"(ok {"text":""})");
  auto hud = *shell_.window_state(shell::k_hud_window);
  EXPECT_FALSE(hud.visible);
  EXPECT_TRUE(hud.click_through);
  EXPECT_TRUE(events().empty());
}

TEST_F(BuiltinCommandsTest, ApprovalDecisions) {
  struct Case {
    const char* command;
    std::vector<std::string> events;
    bool hud_visible;
  };
  const Case cases[] = {
      {"approve_action",
       {R"(tallowmere://hud-state {"tag":"processing","transcript":""})",
        R"(tallowmere://hud-approval-decision {"messageId":"m-1","decision":"approve"})"},
       true},
      // The decision goes out before the HUD disappears.
      {"reject_action",
       {R"(tallowmere://hud-approval-decision {"messageId":"m-1","decision":"reject"})",
        R"(tallowmere://hud-state {"tag":"hidden"})"},
       false},
      {"dismiss_hud", {R"(tallowmere://hud-state {"tag":"hidden"})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::size_t before = events().size();
    ASSERT_TRUE(shell_.show_window(shell::k_hud_window));
    ASSERT_TRUE(shell_.set_click_through(shell::k_hud_window, false));
    state_->approval_showing = true;
    const bool needs_id = std::string_view(c.command) != "dismiss_hud";
    EXPECT_EQ(invoke(c.command, needs_id ? Json{{"messageId", "m-1"}} : Json::object()), "ok null");
    auto all = events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.events);
    EXPECT_FALSE(state_->approval_showing.load());
    auto hud = *shell_.window_state(shell::k_hud_window);
    EXPECT_EQ(hud.visible, c.hud_visible);
    EXPECT_TRUE(hud.click_through);
  }
}


TEST_F(BuiltinCommandsTest, HudInteractiveSetsTheApprovalFlagAndTheClickThrough) {
  struct Case {
    bool interactive;
    bool approval;
    bool shown;  // brought up for the card
  };
  const Case cases[] = {{false, false, false}, {true, false, false}, {true, true, true}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interactive " << c.interactive << " approval " << c.approval);
    ASSERT_TRUE(shell_.hide_window(shell::k_hud_window));
    state_->approval_showing = !c.approval;
    EXPECT_EQ(invoke("set_hud_interactive", Json{{"interactive", c.interactive}, {"approval", c.approval}}),
              "ok null");
    auto hud = *shell_.window_state(shell::k_hud_window);
    EXPECT_EQ(state_->approval_showing.load(), c.approval);
    EXPECT_EQ(hud.visible, c.shown);
    EXPECT_EQ(hud.click_through, !c.interactive);
    if (c.shown) {
      EXPECT_EQ(hud.position, (shell::Position{750, 1080 - 160 - 36}));
    }
  }
  // The page is told nothing: it asked.
  EXPECT_TRUE(events().empty());
}

TEST_F(BuiltinCommandsTest, EscapeIsInterceptedOnDemandAndLetGoWhenADecisionHidesTheHud) {
  EXPECT_EQ(invoke("set_hud_cancellable", Json{{"cancellable", true}}), "ok null");
  EXPECT_TRUE(state_->hotkey_backend->escape_intercepted());
  EXPECT_EQ(invoke("approve_action", Json{{"messageId", "m-1"}}), "ok null");
  // Still on screen, still cancellable.
  EXPECT_TRUE(state_->hotkey_backend->escape_intercepted());
  for (const char* hides : {"reject_action", "dismiss_hud"}) {
    SCOPED_TRACE(hides);
    ASSERT_EQ(invoke("set_hud_cancellable", Json{{"cancellable", true}}), "ok null");
    const bool needs_id = std::string_view(hides) != "dismiss_hud";
    EXPECT_EQ(invoke(hides, needs_id ? Json{{"messageId", "m-2"}} : Json::object()), "ok null");
    EXPECT_FALSE(state_->hotkey_backend->escape_intercepted());
  }
  EXPECT_EQ(invoke("set_hud_cancellable", Json{{"cancellable", false}}), "ok null");
  EXPECT_FALSE(state_->hotkey_backend->escape_intercepted());
}

}  // namespace
}  // namespace tallowmere::ipc
