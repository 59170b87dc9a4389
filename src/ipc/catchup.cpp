/*
 * Turns catch-up and mail-thread invocations into calls on the shared backend client and
 * translates the outcome back for the UI. A body reads its arguments by key, calls one function of
 * the catchup area, and hands the result to a small adapter that picks the answer's shape: a JSON
 * value, a saved chat card, or a fixed value for calls that yield nothing. Failures become plain
 * text rejections. No state is kept here between calls.
 */
#include "ipc/catchup.h"

#include "app/app_state.h"
#include "catchup/draft_commands.h"
#include "catchup/mail_thread.h"
#include "catchup/reply_target.h"
#include "catchup/suppressions.h"
#include "chat/records.h"

namespace tallowmere::ipc::catchup {
namespace {

namespace area = tallowmere::catchup;

// Takes the result by value so that the JSON can be moved out into the Reply instead of copied.
Reply value_or_reject(std::expected<OrderedJson, backend::BackendError> value) {
  if (!value) return reject(backend::backend_error_to_string(value.error()));
  return std::move(*value);
}

// The saved card, in the chat's one JSON form.
Reply card_or_reject(std::expected<tallowmere::chat::ChatMessage, backend::BackendError> card) {
  if (!card) return reject(backend::backend_error_to_string(card.error()));
  return tallowmere::chat::chat_message_json(*card);
}

// For operations that yield nothing on success: the caller chooses what the UI receives, null for
// a dismissed reply target and true for a dismissed draft.
Reply done_or_reject(const std::expected<void, backend::BackendError>& done, OrderedJson answer) {
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  return answer;
}

// The view borrows the string's characters, so the optional passed in must be a variable that
// outlives the view's use, not a temporary.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

Reply pick_reply_target(Call& call) {
  // Both indexes are optional and are forwarded separately; which one counts is settled by the
  // called function, not here.
  return card_or_reject(area::pick_reply_target(*call.state->backend_client, call.args.string("messageId"),
                                                call.args.opt_u64("candidateIndex"), call.args.opt_u64("index")));
}

Reply dismiss_reply_target(Call& call) {
  return done_or_reject(area::dismiss_reply_target(*call.state->backend_client, call.args.string("messageId")),
                        nullptr);
}

Reply edit_catchup_draft(Call& call) {
  return card_or_reject(area::edit_catchup_draft(*call.state->backend_client, call.args.string("messageId"),
                                                 call.args.string("body")));
}

Reply regenerate_catchup_draft(Call& call) {
  return card_or_reject(area::regenerate_catchup_draft(*call.state->backend_client, call.args.string("messageId"),
                                                       call.args.opt_string("instruction")));
}

Reply send_catchup_draft(Call& call) {
  auto sent = area::send_catchup_draft(*call.state->backend_client, call.args.string("messageId"));
  // The error goes to reject as it is, without backend_error_to_string, because this call's error
  // is already in a form that reject accepts.
  if (!sent) return reject(std::move(sent.error()));
  return OrderedJson(*sent);
}

Reply dismiss_catchup_draft(Call& call) {
  return done_or_reject(area::dismiss_catchup_draft(*call.state->backend_client, call.args.string("messageId")),
                        true);
}

Reply create_catchup_suppression(Call& call) {
  // Only senderEmail is read as required; the other three stay empty optionals when they are
  // absent or null.
  area::NewSuppression rule{call.args.string("senderEmail"), call.args.opt_string("senderName"),
                            call.args.opt_string("subject"), call.args.opt_string("snippet")};
  return value_or_reject(area::create_suppression(*call.state->backend_client, rule));
}

Reply list_catchup_suppressions(Call& call) {
  return value_or_reject(area::list_suppressions(*call.state->backend_client));
}

Reply delete_catchup_suppression(Call& call) {
  auto done = area::delete_suppression(*call.state->backend_client, call.args.string("id"));
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  return null_reply();
}

Reply fetch_mail_thread(Call& call) {
  // Held in a local because view_of returns a view into it, which must stay valid until
  // fetch_mail_thread returns.
  const auto account = call.args.opt_string("account");
  return value_or_reject(area::fetch_mail_thread(*call.state->backend_client, call.args.string("provider"),
                                                 call.args.string("threadId"), view_of(account)));
}

}  // namespace tallowmere::ipc::catchup
