// Text insertion, the focused field, the dictation slot and the HUD approval
// commands, through the real table with simulated platform objects.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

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

// Sends commands through bridge_invoke to an AppState built on simulated platform objects. Tests
// set up the focused field through text_, then check the answer, the simulator's reports_, the
// events the main window received and the state of the HUD window.
class BuiltinCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { start({true, std::nullopt}); }

  // Swaps the text and microphone backends for ones the test controls. This has to happen before
  // the objects are moved into AppState.
  void start(platform::sim::MicrophoneScript microphone) {
    auto objects = platform::sim::make_platform();
    // The simulator calls this back with a line for each insertion or revision it performs, so an
    // empty reports_ means that nothing was typed.
    auto sim_text = std::make_unique<platform::sim::SimText>(
        [this](const OrderedJson& line) { reports_.push_back(json::dump(line)); });
    // Taken before the move, which leaves sim_text null. The backend now belongs to the platform
    // objects and then to state_, so text_ is valid only while they live.
    text_ = sim_text.get();
    objects.text_backend = std::move(sim_text);
    objects.microphone_backend = std::make_unique<platform::sim::SimMicrophone>(std::move(microphone));
    state_ = std::make_shared<app::AppState>(std::move(objects), nullptr);
    state_->overlay_backend->init(shell_.hud_overlay_window());
    shell_.manage(state_);
  }

  // Runs a command, sync or async, and waits (with a deadline) for its answer.
  std::string invoke(std::string name, Json args = Json::object()) {
    // Shared between this call and the responder, so an answer that comes after the deadline still
    // writes to a live slot instead of a dead stack frame.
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
    // A successful answer is already JSON text and is used as it is, while an error is a JSON
    // value and has to be dumped. The prefix lets one string comparison cover both outcome and
    // content.
    inv.responder = Responder([slot](std::expected<std::string, OrderedJson> answer) {
      std::lock_guard lock(slot->mutex);
      slot->answer = answer ? "ok " + *answer : "err " + json::dump(answer.error());
      slot->done.notify_all();
    });
    bridge_invoke(std::move(inv));
    // Locked only after the invoke: a synchronous command answers on this same thread and takes
    // the mutex in the responder, so holding it earlier would deadlock.
    std::unique_lock lock(slot->mutex);
    // The predicate is tested before waiting, so an answer that has already arrived returns at
    // once and a notification sent too early is not missed.
    slot->done.wait_for(lock, 10s, [&] { return slot->answer.has_value(); });
    // A command that never answers gives this word, which fails the caller's comparison instead of
    // hanging the run.
    return slot->answer.value_or("unanswered");
  }

  // Returns the whole history since the shell was made, so a test that runs several cases has to
  // cut off what earlier ones added.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& b : shell_.received(shell::k_main_window)) out.push_back(b.event + " " + b.payload_json);
    return out;
  }

  shell::HeadlessShell shell_;
  std::shared_ptr<app::AppState> state_;
  platform::sim::SimText* text_ = nullptr;
  std::vector<std::string> reports_;
};

// Builds a focused field for the simulator. Without an app, the reply's frontmostApp is null.
platform::sim::SimFocus focus(platform::FieldClass field, std::optional<std::string> app = std::nullopt,
                              std::string value = "") {
  platform::sim::SimFocus f;
  f.app = std::move(app);
  f.field = field;
  f.value = std::move(value);
  return f;
}

using platform::FieldClass;

// The focused field decides the strategy: an empty editable field has its value set, one that
// already holds text is typed into so that "Dear Ann," is kept, and a field that is not editable
// gets a clipboard paste. The replies are compared as text, which fixes the key order as well.
TEST_F(BuiltinCommandsTest, InsertTextAnswersEveryStrategyInKeyOrder) {
  struct Case {
    platform::sim::SimFocus focus;
    const char* reply;
    const char* field_after;
  };
  const Case cases[] = {
      {focus(FieldClass::Editable, "gedit"), R"(ok {"strategy":"valuePattern","frontmostApp":"gedit","slackMentionsTagged":0})",
       "hi there"},
      {focus(FieldClass::Editable, "gedit", "Dear Ann,"),
       R"(ok {"strategy":"sendInput","frontmostApp":"gedit","slackMentionsTagged":0})", "Dear Ann,hi there"},
      {focus(FieldClass::NotEditable), R"(ok {"strategy":"clipboardPaste","frontmostApp":null,"slackMentionsTagged":0})",
       ""},
  };
  for (const auto& c : cases) {
    text_->focus(c.focus);
    EXPECT_EQ(invoke("insert_text", {{"text", "hi there"}}), c.reply);
    // After the paste case the simulated field is still empty: the text is found on the clipboard
    // instead.
    EXPECT_EQ(text_->field_value(), c.field_after);
  }
  EXPECT_EQ(text_->clipboard(), "hi there");
  EXPECT_EQ(reports_, (std::vector<std::string>{R"({"sim":"insert","strategy":"valuePattern","text":"hi there"})",
                                                R"({"sim":"insert","strategy":"sendInput","text":"hi there"})",
                                                R"({"sim":"insert","strategy":"clipboardPaste","text":"hi there"})"}));
}

TEST_F(BuiltinCommandsTest, InsertTextInSlackTagsNothingWithoutSlackIdentities) {
  // Without a contact book there is no one to tag: even in Slack, with
  // tagging asked for, the text goes in unchanged and nothing is counted.
  for (const char* app : {" Slack.EXE ", "slack", "slackware"}) {
    text_->focus(focus(FieldClass::Editable, app));
    // The app name is returned just as it was focused, with its blanks and capitals. The doubled
    // braces are fmt's escapes for single ones.
    EXPECT_EQ(invoke("insert_text", {{"text", "hi @Ann"}, {"slackAutoTag", nullptr}}),
              fmt::format(R"(ok {{"strategy":"valuePattern","frontmostApp":{},"slackMentionsTagged":0}})",
                          json::dump(Json(app))));
    EXPECT_EQ(text_->field_value(), "hi @Ann");
  }
}

// Empty text is answered before the field is looked at for secrecy, so even a secure field gives
// ok, with sendInput as the strategy but no insertion reported. Real text for the same field is
// refused and must leave the field, the clipboard and the reports untouched.
TEST_F(BuiltinCommandsTest, InsertTextEmptyTypesNothingAndSecureFieldsAreRefused) {
  text_->focus(focus(FieldClass::Secure));
  EXPECT_EQ(invoke("insert_text", {{"text", ""}, {"slackAutoTag", nullptr}}),
            R"(ok {"strategy":"sendInput","frontmostApp":null,"slackMentionsTagged":0})");
  EXPECT_EQ(invoke("insert_text", {{"text", "hunter2"}, {"slackAutoTag", false}}),
            R"(err "permission denied: focused field is secure; refusing to insert")");
  EXPECT_EQ(text_->field_value(), "");
  EXPECT_EQ(text_->clipboard(), "");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(BuiltinCommandsTest, InsertTextRejectsWithTheClipboardError) {
  // A field that is not editable forces the clipboard route, the one that the unavailable
  // clipboard breaks. The command then rejects instead of trying another strategy.
  auto f = focus(FieldClass::NotEditable);
  f.clipboard_unavailable = true;
  text_->focus(f);
  EXPECT_EQ(invoke("insert_text", {{"text", "words"}}),
            R"(err "os error: clipboard set: The native clipboard is not accessible due to being held by another party.")");
}

TEST_F(BuiltinCommandsTest, FocusedFieldClasses) {
  // A field that is not editable is reported to the page as "none".
  const std::pair<FieldClass, const char*> cases[] = {
      {FieldClass::Editable, "editable"}, {FieldClass::Secure, "secure"}, {FieldClass::NotEditable, "none"}};
  for (const auto& [field_class, expected] : cases) {
    text_->focus(focus(field_class));
    EXPECT_EQ(invoke("focused_field"), std::string("ok \"") + expected + "\"") << expected;
  }
}

// After the insertion the field reads "Note: teh cat". A previous text that doesn't match, or an
// empty replacement, answers false and changes nothing. The last call matches the end of the field
// and turns it into "Note: the cat". A replacement that isn't made is an ok answer, not an error.
TEST_F(BuiltinCommandsTest, ReplaceLastInsertionOnlyWhenTheTextIsStillBeforeTheCaret) {
  text_->focus(focus(FieldClass::Editable, "gedit", "Note: "));
  ASSERT_EQ(invoke("insert_text", {{"text", "teh cat"}}).substr(0, 3), "ok ");
  EXPECT_EQ(invoke("replace_last_insertion", {{"previous", "the cat"}, {"replacement", "x"}}), "ok false");
  EXPECT_EQ(invoke("replace_last_insertion", {{"previous", "teh cat"}, {"replacement", ""}}), "ok false");
  EXPECT_EQ(invoke("replace_last_insertion", {{"previous", "teh cat"}, {"replacement", "the cat"}}), "ok true");
  EXPECT_EQ(text_->field_value(), "Note: the cat");
  // A replacement is reported as "revise" with both texts, which sets it apart from a fresh
  // insertion.
  EXPECT_EQ(reports_.back(), R"({"sim":"revise","previous":"teh cat","text":"the cat"})");
}

// Uses a shell and state of its own, because the fixture's microphone works and this one is
// scripted to fail with an error text.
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
  // Called before the mutex is locked, since the responder locks it too and may run on this
  // thread.
  bridge_invoke(Invocation{"start_dictation", Json::object(), "hud", &shell,
                           Responder([&](std::expected<std::string, OrderedJson> a) {
                             std::lock_guard lock(m);
                             answer = a ? *a : json::dump(a.error());
                             cv.notify_all();
                           })});
  std::unique_lock lock(m);
  cv.wait_for(lock, 10s, [&] { return answer.has_value(); });
  // The refusal is a plain JSON string, so the constant is dumped to get the same quoting.
  EXPECT_EQ(answer.value_or(""), json::dump(Json(std::string(builtin::k_microphone_off))));
  // The refusal must come before a voice turn is recorded.
  EXPECT_TRUE(state->current_voice_turn.lock().empty());
}

TEST_F(BuiltinCommandsTest, StopDictationWithoutADictationHidesTheHudQuietly) {
  // The HUD is shown and made clickable first, so that hiding it and restoring click-through are
  // visible changes.
  ASSERT_TRUE(shell_.show_window(shell::k_hud_window));
  ASSERT_TRUE(shell_.set_click_through(shell::k_hud_window, false));
  EXPECT_EQ(invoke("dictation_active"), "ok false");
  // Stopping with nothing running is not an error: it gives an empty text, and the main window
  // gets no event.
  EXPECT_EQ(invoke("stop_dictation"), R"(ok {"text":""})");
  auto hud = *shell_.window_state(shell::k_hud_window);
  EXPECT_FALSE(hud.visible);
  EXPECT_TRUE(hud.click_through);
  EXPECT_TRUE(events().empty());
}

// Approving keeps the HUD up in its processing state, while rejecting and dismissing hide it. All
// three clear the approval flag and make the HUD click-through again.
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
    // Events pile up over the cases, so the count taken here marks where this case's own events
    // begin.
    const std::size_t before = events().size();
    ASSERT_TRUE(shell_.show_window(shell::k_hud_window));
    ASSERT_TRUE(shell_.set_click_through(shell::k_hud_window, false));
    // Set by hand so that the command has something to clear.
    state_->approval_showing = true;
    // dismiss_hud decides nothing about a message, so it is sent without an id.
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


// The two arguments act separately: click-through is the opposite of interactive, and the window
// is brought up by approval alone, even when interactive is false.
TEST_F(BuiltinCommandsTest, HudInteractiveSetsTheApprovalFlagAndTheClickThrough) {
  struct Case {
    bool interactive;
    bool approval;
    bool shown;  // brought up for the card
  };
  const Case cases[] = {{false, false, false}, {true, false, false}, {true, true, true}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interactive " << c.interactive << " approval " << c.approval);
    // Hidden before each case, so a visible HUD afterwards is the work of this call and not left
    // from the last one.
    ASSERT_TRUE(shell_.hide_window(shell::k_hud_window));
    // Starts at the opposite value, so a command that left the flag alone would fail in each case.
    state_->approval_showing = !c.approval;
    EXPECT_EQ(invoke("set_hud_interactive", Json{{"interactive", c.interactive}, {"approval", c.approval}}),
              "ok null");
    auto hud = *shell_.window_state(shell::k_hud_window);
    EXPECT_EQ(state_->approval_showing.load(), c.approval);
    EXPECT_EQ(hud.visible, c.shown);
    EXPECT_EQ(hud.click_through, !c.interactive);
    if (c.shown) {
      // The position is checked only when the call brought the window up; y works out to 884.
      EXPECT_EQ(hud.position, (shell::Position{750, 1080 - 160 - 36}));
    }
  }
  // The page is told nothing: it asked.
  EXPECT_TRUE(events().empty());
}

// Escape stays intercepted for as long as the HUD can be cancelled. Approving leaves the HUD on
// screen and so keeps it, while the two commands that hide the HUD must release the key.
TEST_F(BuiltinCommandsTest, EscapeIsInterceptedOnDemandAndLetGoWhenADecisionHidesTheHud) {
  EXPECT_EQ(invoke("set_hud_cancellable", Json{{"cancellable", true}}), "ok null");
  EXPECT_TRUE(state_->hotkey_backend->escape_intercepted());
  EXPECT_EQ(invoke("approve_action", Json{{"messageId", "m-1"}}), "ok null");
  // Still on screen, still cancellable.
  EXPECT_TRUE(state_->hotkey_backend->escape_intercepted());
  for (const char* hides : {"reject_action", "dismiss_hud"}) {
    SCOPED_TRACE(hides);
    // Turned on again each time round, because the command tested before has released it.
    ASSERT_EQ(invoke("set_hud_cancellable", Json{{"cancellable", true}}), "ok null");
    const bool needs_id = std::string_view(hides) != "dismiss_hud";
    EXPECT_EQ(invoke(hides, needs_id ? Json{{"messageId", "m-2"}} : Json::object()), "ok null");
    EXPECT_FALSE(state_->hotkey_backend->escape_intercepted());
  }
  // Escape is already released at this point, so this also shows that switching it off twice is
  // accepted.
  EXPECT_EQ(invoke("set_hud_cancellable", Json{{"cancellable", false}}), "ok null");
  EXPECT_FALSE(state_->hotkey_backend->escape_intercepted());
}

}  // namespace
}  // namespace tallowmere::ipc
