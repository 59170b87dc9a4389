// A whole e-mail conversation for display, fetched through the service's
// mail tools (Gmail or Outlook) and handed to the UI as the service wrote it,
// in snake_case. Nothing is kept locally.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::catchup {

// {thread_id, messages: [{message_id, from, to, cc, subject, date,
// rfc_message_id, body}], source, account_email}. The provider must be
// "gmail" or "outlook" exactly; the request is made once.
std::expected<json::OrderedJson, backend::BackendError> fetch_mail_thread(backend::BackendClient& client,
                                                                          std::string_view provider,
                                                                          std::string_view thread_id,
                                                                          std::optional<std::string_view> account);

}  // namespace tallowmere::catchup
