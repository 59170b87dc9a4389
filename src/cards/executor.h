// The approval executor: carries out an approved card of every kind that
// goes through the generic apply path. A handler reads the payload, makes
// its one effect and records the outcome in the payload ("errorMessage" and
// its result keys); the executor answers applied or failed and never writes
// "status" itself nor writes the card back.
//
// Each kind is one row of the table in executor.cpp naming its kind texts
// and its handler; a new kind is a row there plus its handler function.
#pragma once

#include <span>
#include <string_view>

#include "cards/card.h"
#include "reminders/scheduler.h"

namespace tallowmere::cards {

// What a handler is given. The payload is an object or null (a null payload
// becomes an object at the first write).
struct Approval {
  BackendClient& client;
  Json& payload;
  reminders::ReminderScheduler* scheduler;  // null when the caller has none
};
using CardHandler = CardStatus (*)(Approval& approval);

struct CardKindRow {
  std::span<const std::string_view> kinds;  // compared exactly
  CardHandler handler;
};
// The rows in the order they are tried.
std::span<const CardKindRow> card_kind_rows();

// Never fails as an operation: every problem ends as failed with a sentence
// in "errorMessage". Kinds are compared exactly, case-sensitively.
CardStatus execute_approved_proposal(BackendClient& client, std::string_view kind, Json& payload,
                                     reminders::ReminderScheduler* scheduler);

// Outcome recording shared by every handler.
CardStatus card_failed(Json& payload, std::string_view text);
// Sets "errorMessage" to null after the handler wrote its result keys.
CardStatus card_applied(Json& payload);

// The handlers of the kinds built so far.
CardStatus execute_reminder_card(Approval& approval);
CardStatus execute_cron_card(Approval& approval);
CardStatus execute_calendar_card(Approval& approval);
CardStatus execute_drive_card(Approval& approval);
CardStatus execute_gmail_modify_card(Approval& approval);
CardStatus execute_linear_issue_card(Approval& approval);
CardStatus execute_browser_handoff_card(Approval& approval);
CardStatus execute_browser_approval_card(Approval& approval);

}  // namespace tallowmere::cards
