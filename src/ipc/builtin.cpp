#include "ipc/builtin.h"

#include "app/app_state.h"
#include "app/dictation_turn.h"
#include "contacts/mentions.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::ipc::builtin {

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
  if (auto started = app::start_dictation(call.shell, *call.state); !started) return reject(started.error());
  return null_reply();
}

Reply stop_dictation(Call& call) {
  // The release waits for warming engines and the final transcription: on a
  // thread of its own, and the command answers once it is done.
  auto responder = call.take_responder();
  auto state = call.state;
  async_runtime().spawn_blocking("tallowmere-dictation-release", [&shell = call.shell, state, responder] {
    responder.answer(app::stop_dictation(shell, *state));
  });
  return null_reply();
}

Reply dictation_active(Call& call) {
  auto slot = call.state->current_voice_turn.lock();
  return OrderedJson(!slot.empty());
}

}  // namespace tallowmere::ipc::builtin
