#include "ipc/voice.h"

#include <functional>

#include "app/app_state.h"
#include "app/voice_hero.h"
#include "ipc/dispatcher.h"
#include "shell/shell.h"
#include "dictation/screen_context.h"
#include "dictation/service.h"
#include "dictation/vocabulary.h"
#include "transcription/high_accuracy.h"
#include "transcription/local_transcriber.h"

namespace tallowmere::ipc::voice {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Dictation";

// Runs a text-backend operation as blocking work: reading another
// application's tree may wait on that application, which must not hold a
// worker of the pool. The command answers when it is done.
Reply on_text_backend(Call& call, std::function<OrderedJson(platform::TextBackend&)> operation) {
  auto state = call.shell.app_state();
  if (!state) return reject(std::string("application state not available"));
  auto responder = call.take_responder();
  async_runtime().spawn_blocking("tallowmere-text-context", [state, responder, operation = std::move(operation)] {
    responder.answer(operation(*state->text_backend));
  });
  return null_reply();
}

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
Reply clean_dictation(Call& call) {
  dictation::CleanupRequest request;
  request.transcript = call.args.string("transcript");
  request.app_context = call.args.opt_string("appContext");
  request.app_bundle_id = call.args.opt_string("appBundleId");
  request.window_title = call.args.opt_string("windowTitle");
  request.screen_context = call.args.opt_string("screenContext");
  request.recipient_hint = call.args.opt_string("recipientHint");
  request.context_before = call.args.opt_string("contextBefore");
  request.context_after = call.args.opt_string("contextAfter");
  request.mode = call.args.opt_string("mode");
  request.previous_text = call.args.opt_string("previousText");
  auto client = call.state->backend_client;
  if (!client) return dictation::to_json(dictation::CleanupReply{});
  return dictation::to_json(dictation::clean_dictation(*client, request));
}
Reply dictation_upsell(Call& call) {
  const std::string transcript = call.args.string("transcript");
  const std::optional<std::string> app_context = call.args.opt_string("appContext");
  OrderedJson reply = OrderedJson::object();
  auto client = call.state->backend_client;
  reply["tip"] = client ? dictation::dictation_upsell(*client, transcript, app_context) : std::string();
  return reply;
}
Reply post_dictation_correction(Call& call) {
  dictation::Correction correction;
  correction.raw_transcript = call.args.string("rawTranscript");
  correction.inserted = call.args.string("inserted");
  correction.corrected = call.args.string("corrected");
  correction.app_kind = call.args.string("appKind");
  correction.recipient_hint = call.args.opt_string("recipientHint");
  if (auto client = call.state->backend_client) dictation::post_dictation_correction(*client, correction);
  return null_reply();
}
Reply get_stt_high_accuracy(Call&) { return OrderedJson(transcription::get_stt_high_accuracy()); }
Reply set_stt_high_accuracy(Call& call) {
  transcription::set_stt_high_accuracy(call.args.boolean("enabled"), app::speech_engine_config());
  return null_reply();
}
Reply set_dictation_vocab(Call& call) {
  const auto terms = call.args.strings("terms");
  transcription::set_initial_prompt(dictation::glossary_prompt(terms).value_or(""));
  return null_reply();
}

Reply dictation_context(Call& call) {
  auto context = call.state->text_backend->read_caret_context();
  if (!context) return null_reply();
  OrderedJson out = OrderedJson::object();
  out["before"] = context->before;
  out["after"] = context->after;
  return out;
}

Reply dictation_screen_context(Call& call) {
  const bool include_screen = call.args.boolean("includeScreen");
  return on_text_backend(call, [include_screen](platform::TextBackend& text) -> OrderedJson {
    auto capture = text.capture_screen_context(include_screen);
    if (!capture) return nullptr;
    return dictation::to_json(dictation::app_context_from_capture(*capture, include_screen));
  });
}

Reply frontmost_app(Call& call) {
  auto name = call.state->text_backend->frontmost_app_info();
  return name ? OrderedJson(*name) : OrderedJson(nullptr);
}

Reply track_dictation_field(Call& call) {
  return on_text_backend(call, [](platform::TextBackend& text) -> OrderedJson {
    auto value = text.track_focused_field();
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  });
}

Reply tracked_field_focused(Call& call) {
  return on_text_backend(call, [](platform::TextBackend& text) -> OrderedJson {
    switch (text.is_tracked_field_focused()) {
      case platform::TrackedFocus::Focused: return true;
      case platform::TrackedFocus::NotFocused: return false;
      case platform::TrackedFocus::Undetermined: break;
    }
    return nullptr;
  });
}

Reply read_tracked_field(Call& call) {
  return on_text_backend(call, [](platform::TextBackend& text) -> OrderedJson {
    auto value = text.take_tracked_field_text();
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  });
}

Reply clear_tracked_field(Call& call) {
  call.state->text_backend->forget_tracked_field();
  return null_reply();
}

}  // namespace tallowmere::ipc::voice
