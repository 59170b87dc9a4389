#include "ipc/builtin.h"

#include "app/app_state.h"
#include "contacts/mentions.h"
#include "ipc/events.h"
#include "platform/permission.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::ipc::builtin {

namespace {

using platform::PermissionState;

// The overlay half of moving the HUD to hidden: click-through, then hide.
// Best effort: failures are logged and dropped.
void hide_hud(app::AppState& state) {
  if (auto r = state.overlay_backend->set_hud_click_through(true); !r) {
    log::debug("hud", "hud click-through failed", {{"error", r.error().to_string()}});
  }
  if (auto r = state.overlay_backend->hide_hud_overlay(); !r) {
    log::debug("hud", "hud hide failed", {{"error", r.error().to_string()}});
  }
}

}  // namespace

Reply insert_text(Call& call) {
  auto& text_backend = *call.state->text_backend;
  std::optional<std::string> frontmost = text_backend.frontmost_app_info();
  std::string text = call.args.string("text");
  // Dictation into Slack's own composer: names of known Slack people become
  // readable mentions. Without a contact book the text goes in unchanged.
  std::uint64_t tagged = 0;
  if (call.args.opt_boolean("slackAutoTag").value_or(true) && frontmost) {
    const std::string app = to_lower_full(trim_white_space(*frontmost));
    if (app == "slack" || app == "slack.exe") {
      auto [rewritten, count] = tallowmere::contacts::tag_slack_mentions_for_insert(text);
      text = std::move(rewritten);
      tagged = count;
      if (tagged > 0) {
        log::info("tallowmere_lib::ipc::voice", "dictation: tagged slack mentions", {{"slack_mentions", tagged}});
      }
    }
  }
  auto inserted = text_backend.insert_text_native(text);
  if (!inserted) return reject(inserted.error().to_string());
  OrderedJson out = OrderedJson::object();
  out["strategy"] = platform::to_string(*inserted);
  out["frontmostApp"] = frontmost ? OrderedJson(*frontmost) : OrderedJson(nullptr);
  out["slackMentionsTagged"] = tagged;
  return out;
}

Reply replace_last_insertion(Call& call) {
  const std::string previous = call.args.string("previous");
  const std::string replacement = call.args.string("replacement");
  return OrderedJson(call.state->text_backend->revise_last_insertion(previous, replacement));
}

Reply focused_field(Call& call) {
  return OrderedJson(platform::to_string(call.state->text_backend->classify_focused_field()));
}

Reply start_dictation(Call& call) {
  auto& microphone = *call.state->microphone_backend;
  PermissionState permission = microphone.microphone_status();
  if (permission == PermissionState::NotDetermined) {
    auto requested = microphone.request_microphone_access();
    permission = requested ? *requested : PermissionState::Denied;
  }
  if (permission != PermissionState::Granted) return reject(std::string(k_microphone_off));
  // The dictation voice session comes with the HUD and dictation subsystem.
  return std::unexpected(not_available("Dictation"));
}

Reply stop_dictation(Call& call) {
  auto slot = call.state->current_voice_turn.lock();
  if (slot.empty()) {
    // No dictation: the HUD goes to hidden without a hud-state event.
    hide_hud(*call.state);
    OrderedJson out = OrderedJson::object();
    out["text"] = "";
    return out;
  }
  // Releasing a running turn needs the dictation subsystem; the session
  // stays where it is.
  return std::unexpected(not_available("Dictation"));
}

Reply dictation_active(Call& call) {
  auto slot = call.state->current_voice_turn.lock();
  return OrderedJson(!slot.empty());
}

}  // namespace tallowmere::ipc::builtin
