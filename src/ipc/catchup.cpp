#include "ipc/catchup.h"

#include "app/app_state.h"
#include "catchup/mail_thread.h"
#include "catchup/suppressions.h"

namespace tallowmere::ipc::catchup {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Drafts and catch-up";

namespace area = tallowmere::catchup;

Reply value_or_reject(std::expected<OrderedJson, backend::BackendError> value) {
  if (!value) return reject(backend::backend_error_to_string(value.error()));
  return std::move(*value);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

Reply pick_reply_target(Call&) { return std::unexpected(not_available(k_feature)); }
Reply dismiss_reply_target(Call&) { return std::unexpected(not_available(k_feature)); }
Reply edit_catchup_draft(Call&) { return std::unexpected(not_available(k_feature)); }
Reply regenerate_catchup_draft(Call&) { return std::unexpected(not_available(k_feature)); }
Reply send_catchup_draft(Call&) { return std::unexpected(not_available(k_feature)); }
Reply dismiss_catchup_draft(Call&) { return std::unexpected(not_available(k_feature)); }

Reply create_catchup_suppression(Call& call) {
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
  const auto account = call.args.opt_string("account");
  return value_or_reject(area::fetch_mail_thread(*call.state->backend_client, call.args.string("provider"),
                                                 call.args.string("threadId"), view_of(account)));
}

}  // namespace tallowmere::ipc::catchup
