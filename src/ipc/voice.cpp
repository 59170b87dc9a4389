#include "ipc/voice.h"

#include "app/app_state.h"
#include "app/voice_hero.h"
#include "ipc/dispatcher.h"
#include "transcription/high_accuracy.h"

namespace tallowmere::ipc::voice {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Dictation";

}  // namespace

Reply toggle_hero_turn(Call& call) {
  auto toggled = app::toggle_hero_slot(call.shell, *call.state);
  if (!toggled) return reject(toggled.error());
  if (toggled->action != app::HeroToggle::Action::Release) {
    return OrderedJson(toggled->action == app::HeroToggle::Action::Started);
  }
  // The release waits for warming engines and the final transcription, up
  // to minutes: it runs on a thread of its own so that it never holds a
  // worker of the pool, and the command answers once the turn has ended.
  auto responder = call.take_responder();
  auto state = call.state;
  async_runtime().spawn_blocking("tallowmere-voice-release",
                                 [state, session = std::move(toggled->session), responder]() mutable {
                                   (void)app::finish_hero_turn(*state, std::move(session));
                                   responder.answer(OrderedJson(false));
                                 });
  return null_reply();
}
// The three dictation service calls never reject: without the service they
// answer as an unconfigured service does (an empty text, an empty tip, null).
Reply clean_dictation(Call&) {
  OrderedJson reply = OrderedJson::object();
  reply["text"] = "";
  return reply;
}
Reply dictation_upsell(Call&) {
  OrderedJson reply = OrderedJson::object();
  reply["tip"] = "";
  return reply;
}
Reply post_dictation_correction(Call&) { return null_reply(); }
Reply get_stt_high_accuracy(Call&) { return OrderedJson(transcription::get_stt_high_accuracy()); }
Reply set_stt_high_accuracy(Call& call) {
  transcription::set_stt_high_accuracy(call.args.boolean("enabled"), app::speech_engine_config());
  return null_reply();
}
Reply set_dictation_vocab(Call&) { return std::unexpected(not_available(k_feature)); }
Reply dictation_context(Call&) { return std::unexpected(not_available(k_feature)); }
Reply dictation_screen_context(Call&) { return std::unexpected(not_available(k_feature)); }
Reply frontmost_app(Call&) { return std::unexpected(not_available(k_feature)); }
Reply track_dictation_field(Call&) { return std::unexpected(not_available(k_feature)); }
Reply tracked_field_focused(Call&) { return std::unexpected(not_available(k_feature)); }
Reply read_tracked_field(Call&) { return std::unexpected(not_available(k_feature)); }
Reply clear_tracked_field(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::voice
