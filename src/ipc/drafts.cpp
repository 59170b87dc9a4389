#include "ipc/drafts.h"

#include "app/app_state.h"
#include "backend/mod.h"
#include "drafts/sending.h"

namespace tallowmere::ipc::drafts {

namespace area = tallowmere::drafts;

Reply send_draft(Call& call) {
  if (!call.state->backend_client) {
    return reject(backend::backend_error_to_string(backend::BackendError::not_configured()));
  }
  area::SendDraftArgs args{call.args.string("messageId"), call.args.opt_string("bookingViewSnapshotJson"),
                           call.args.opt_string("bookingChipsHtml")};
  auto reply = area::send_draft(*call.state->backend_client, args);
  if (!reply) return reject(std::move(reply.error()));
  return area::send_draft_reply_json(*reply);
}

}  // namespace tallowmere::ipc::drafts
