/*
 * Maps the kind text of an approved card to the function that carries it out.
 * execute_approved_proposal walks the rows of one constant table, and the first row that lists the
 * kind handles the card and decides the status. Kinds that must not be applied this way have rows
 * too, with handlers that refuse them with a sentence for the user. All outcomes set here go
 * through card_failed or card_applied, which keep "errorMessage" in step with the returned status.
 */
#include "cards/executor.h"

#include <array>

#include <fmt/format.h>

#include "cards/calendar_event.h"

namespace tallowmere::cards {
namespace {

CardStatus refuse_draft(Approval& a) {
  // Drafted messages are delivered by the draft card's own Send.
  return card_failed(a.payload, "Use Send on the draft card to deliver this message.");
}

// These kinds have a row so that the user is told where to approve, instead of getting the "Can't
// apply" text for unknown kinds.
CardStatus refuse_own_path(Approval& a) {
  return card_failed(a.payload, "This card uses its own approval path — approve it from the card.");
}

// The rows hold spans into these arrays, not copies, so the arrays must live as long as the table.
constexpr std::string_view k_cron[] = {"cron", "cronProposal"};
constexpr std::string_view k_drive[] = {"drive", "drive_proposal"};
constexpr std::string_view k_calendar[] = {"calendar", "calendarProposal"};
constexpr std::string_view k_reminder[] = {"reminder", "reminderProposal"};
constexpr std::string_view k_gmail_modify[] = {"gmail_modify", "gmail_modify_proposal"};
constexpr std::string_view k_linear_issue[] = {"linear_create_issue", "linear_create_issue_proposal"};
constexpr std::string_view k_drafts[] = {"emailProposal", "slackProposal", "email", "slack"};
constexpr std::string_view k_browser_handoff[] = {"browser_handoff", "browser_handoff_proposal"};
constexpr std::string_view k_browser_approval[] = {"browser_approval", "browser_approval_proposal"};
constexpr std::string_view k_own_path[] = {"integration_write", "vault_request_proposal", "connect_integration",
                                           "vault_request"};

constexpr CardKindRow k_rows[] = {
    {k_cron, &execute_cron_card},
    {k_drive, &execute_drive_card},
    {k_calendar, &execute_calendar_card},
    {k_reminder, &execute_reminder_card},
    {k_gmail_modify, &execute_gmail_modify_card},
    {k_linear_issue, &execute_linear_issue_card},
    {k_browser_handoff, &execute_browser_handoff_card},
    {k_browser_approval, &execute_browser_approval_card},
    {k_drafts, &refuse_draft},
    {k_own_path, &refuse_own_path},
};

}  // namespace

std::span<const CardKindRow> card_kind_rows() { return k_rows; }

// Returns the status so that a handler can record the text and leave in one statement.
CardStatus card_failed(Json& payload, std::string_view text) {
  set_error_message(payload, text);
  return CardStatus::failed;
}

CardStatus card_applied(Json& payload) {
  set_error_message(payload, std::nullopt);
  return CardStatus::applied;
}

CardStatus execute_calendar_card(Approval& a) { return create_calendar_event(a.client, a.payload); }

CardStatus execute_approved_proposal(BackendClient& client, std::string_view kind, Json& payload,
                                     reminders::ReminderScheduler* scheduler) {
  // Holds references, so what the handler writes lands directly in the caller's payload.
  Approval approval{client, payload, scheduler};
  for (const auto& row : card_kind_rows()) {
    for (auto name : row.kinds) {
      if (name == kind) return row.handler(approval);
    }
  }
  return card_failed(payload, fmt::format("Can't apply a '{}' proposal.", kind));
}

}  // namespace tallowmere::cards
