/*
 * Sends a drafted reply through the backend client, with a hook that records Slack deliveries, and
 * returns the outcome as JSON or the sender's error as a rejection.
 */
#include "ipc/drafts.h"

#include <optional>
#include <string_view>

#include "app/app_state.h"
#include "backend/mod.h"
#include "drafts/sending.h"
#include "slack/ledger.h"

namespace tallowmere::ipc::drafts {

namespace area = tallowmere::drafts;

Reply send_draft(Call& call) {
  if (!call.state->backend_client) {
    return reject(backend::backend_error_to_string(backend::BackendError::not_configured()));
  }
  area::SendDraftArgs args{call.args.string("messageId"), call.args.opt_string("bookingViewSnapshotJson"),
                           call.args.opt_string("bookingChipsHtml")};
  // The sending code calls this hook instead of knowing the Slack ledger itself, so the link
  // between the two lives here.
  area::SendDraftOptions options;
  // A delivered Slack message is watched so that replies there come back
  // into the card's thread.
  options.record_slack_send = [](backend::BackendClient& client, std::string_view session_id,
                                 std::string_view channel, std::string_view message_ts,
                                 const std::optional<std::string>& team_id) {
    // The optional string is turned into an optional view by hand; the view points into team_id
    // and is valid only during this call.
    slack::record_slack_send(client, session_id, channel, message_ts,
                             team_id ? std::optional<std::string_view>(*team_id) : std::nullopt);
  };
  auto reply = area::send_draft(*call.state->backend_client, args, options);
  if (!reply) return reject(std::move(reply.error()));
  return area::send_draft_reply_json(*reply);
}

}  // namespace tallowmere::ipc::drafts
