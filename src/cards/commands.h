// The card commands: apply (through the skill save or the approval
// executor), reject, edit, choose the sending account, and tick off task
// cards. Each locates the card, changes its payload, writes it back and
// answers; a failed effect is recorded in the card, not returned as an
// error. The errors returned are those of locating and of the write-back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cards/card.h"
#include "reminders/scheduler.h"

namespace tallowmere::cards {

// The card as the UI names it: the message id, and what it holds of the
// card (missing pieces come from the message index).
struct CardRef {
  std::string message_id;
  std::optional<std::string> session_id;
  std::optional<std::string> payload_json;
  std::optional<std::string> kind;
};

// Applies the card and answers its new status text, "applied" or "failed".
// Skill cards are saved here; every other kind goes to the executor with
// the scheduler (which may be null).
std::expected<std::string, BackendError> resolve_proposal(BackendClient& client, const CardRef& card,
                                                          reminders::ReminderScheduler* scheduler);
// "dismissed" for a reply-target picker, "rejected" for any other card.
std::expected<void, BackendError> reject_proposal(BackendClient& client, const CardRef& card);
// A skill card takes "name", "description", "instructions" and "triggers"
// from a JSON object body; any other card takes the text as its "body".
std::expected<void, BackendError> update_proposal_body(BackendClient& client, const CardRef& card,
                                                       std::string_view body);
// Always from the message index; blank values are written as null.
std::expected<void, BackendError> set_email_from_account(BackendClient& client, std::string_view message_id,
                                                         const std::optional<std::string>& account_key,
                                                         const std::optional<std::string>& account_email);
// Records (or clears) a task card's completion time. Cards that are no
// task, and draft cards without a "taskMeta" object, are left as they are
// and not written back.
std::expected<void, BackendError> set_task_completed_at(BackendClient& client, const CardRef& card, bool complete);

}  // namespace tallowmere::cards
