/*
 * Carries out what a user decides about a card. Each command locates the card into a local copy,
 * changes that copy's payload and passes the whole card to mark_card_sent, so an early return
 * leaves the stored card as it was. Applying a card also runs its effect, in between locating and
 * writing back; the effect reports through the payload and a CardStatus, while the returned errors
 * come from the two outer steps. No state is kept here between calls.
 */
#include "cards/commands.h"

#include <vector>

#include <fmt/format.h>

#include "cards/executor.h"
#include "cards/skills.h"
#include "util/text.h"

namespace tallowmere::cards {
namespace {

// Cards of this kind are saved by save_skill_card and edited key by key; other kinds go to the
// executor and are edited through "body".
constexpr std::string_view k_skill_kind = "save_skill_proposal";

std::expected<LocatedCard, BackendError> locate(const CardRef& card) {
  return locate_card(card.message_id, card.session_id, card.payload_json, card.kind);
}

// The non-empty strings of the "triggers" array, in order.
std::vector<std::string> skill_triggers(const Json& payload) {
  std::vector<std::string> triggers;
  if (!payload.is_object()) return triggers;
  auto it = payload.find("triggers");
  if (it == payload.end() || !it->is_array()) return triggers;
  for (const auto& t : *it) {
    // Entries of other types are skipped and blanks are not trimmed: ["a", "", 3, " "] gives "a"
    // and " ".
    if (t.is_string() && !t.get_ref<const std::string&>().empty()) triggers.push_back(t.get<std::string>());
  }
  return triggers;
}

// Updates the skill named by the payload or creates a new one. Every path ends in card_failed or
// card_applied, so a service error becomes the card's status and not an error of resolve_proposal.
CardStatus save_skill_card(BackendClient& client, Json& payload, const std::string& session_id) {
  std::string name = payload_str(payload, "name");
  std::string description = payload_str(payload, "description");
  std::string instructions = payload_str(payload, "instructions");
  // Trimming serves the test only; " Plan " is saved with its spaces. A null payload yields empty
  // texts and stops here, so the "savedSkillId" writes below have an object to go into.
  if (trim_white_space(name).empty() || trim_white_space(description).empty() ||
      trim_white_space(instructions).empty()) {
    return card_failed(payload, "Name, description, and instructions are required.");
  }
  // A target that is not blank selects the update; "  " trims to empty and leads to a create.
  const std::string target = payload_trimmed(payload, "targetSkillId");
  if (!target.empty()) {
    // The values are matched by position. The three texts are moved away, which the create path
    // below does not notice because this branch returns in every case.
    SkillInput skill{target, std::move(name), std::move(description), std::move(instructions),
                     skill_triggers(payload), "", now_iso8601_millis(client), std::nullopt};
    if (auto updated = update_skill_remote(client, skill); !updated) {
      return card_failed(payload,
                         fmt::format("Couldn't update skill: {}", backend::backend_error_to_string(updated.error())));
    }
    payload["savedSkillId"] = target;
    return card_applied(payload);
  }
  // Without a source session of its own, the card passes on the session it lives in.
  const std::string source = payload_nonempty_str(payload, "sourceSessionId").value_or(session_id);
  SkillInput skill = new_skill_record(client, std::move(name), std::move(description), std::move(instructions),
                                      skill_triggers(payload), source);
  if (auto created = create_skill_remote(client, skill); !created) {
    // A 409 on create gets a plain sentence for the user; other errors are shown with their own
    // text.
    if (created.error().kind == BackendError::Kind::Http && created.error().status == 409) {
      return card_failed(payload, "You've hit the per-account skill limit.");
    }
    return card_failed(payload, fmt::format("Couldn't save skill: {}", backend::backend_error_to_string(created.error())));
  }
  // This is the id already in the local record; the create reply is not read for one.
  payload["savedSkillId"] = skill.id;
  return card_applied(payload);
}

}  // namespace

std::expected<std::string, BackendError> resolve_proposal(BackendClient& client, const CardRef& ref,
                                                          reminders::ReminderScheduler* scheduler) {
  auto card = locate(ref);
  if (!card) return std::unexpected(std::move(card.error()));
  // A card without a kind is handled, and written back, with an empty kind.
  const std::string kind = card->kind.value_or("");
  // Both branches change the payload in place, so result keys and error text travel with the
  // status in the single write below.
  const CardStatus status = kind == k_skill_kind ? save_skill_card(client, card->payload, card->session_id)
                                                 : execute_approved_proposal(client, kind, card->payload, scheduler);
  set_card_status(card->payload, status);
  // The effect has already run here, so an error from this write says nothing about whether the
  // effect succeeded. A failed effect is no error: a skill with a blank name is written back and
  // answered as "failed".
  if (auto sent = mark_card_sent(client, ref.message_id, card->session_id, kind, card->payload); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return std::string(card_status_text(status));
}

std::expected<void, BackendError> reject_proposal(BackendClient& client, const CardRef& ref) {
  auto card = locate(ref);
  if (!card) return std::unexpected(std::move(card.error()));
  const std::string kind = card->kind.value_or("");
  // Goes through the text setter because "dismissed" has no CardStatus value.
  set_card_status_text(card->payload, kind == "replyTargetPicker" ? "dismissed" : "rejected");
  return mark_card_sent(client, ref.message_id, card->session_id, kind, card->payload);
}

std::expected<void, BackendError> update_proposal_body(BackendClient& client, const CardRef& ref,
                                                       std::string_view body) {
  auto card = locate(ref);
  if (!card) return std::unexpected(std::move(card.error()));
  const std::string kind = card->kind.value_or("");
  Json& payload = card->payload;
  if (kind == k_skill_kind) {
    auto edited = json::parse_strict(body);
    // A body that is not a JSON object changes no field, and the card is still written back as it
    // was.
    if (edited && edited->is_object() && payload.is_object()) {
      // Only these keys are taken, and only when present: {"name":"A","x":1} replaces the name,
      // ignores "x" and leaves the rest.
      for (const char* key : {"name", "description", "instructions", "triggers"}) {
        if (auto it = edited->find(key); it != edited->end()) payload[key] = *it;
      }
    }
  } else {
    if (payload.is_null()) payload = Json::object();
    payload["body"] = body;
    // The flag goes whenever a body is set, even an empty one.
    payload.erase("placeholderUnfilled");
  }
  return mark_card_sent(client, ref.message_id, card->session_id, kind, payload);
}

std::expected<void, BackendError> set_email_from_account(BackendClient& client, std::string_view message_id,
                                                         const std::optional<std::string>& account_key,
                                                         const std::optional<std::string>& account_email) {
  // Passing no session id and no payload forces the index lookup, so an unindexed message is an
  // error here.
  auto card = locate_card(message_id, std::nullopt, std::nullopt, std::nullopt);
  if (!card) return std::unexpected(std::move(card.error()));
  Json& payload = card->payload;
  if (payload.is_null()) payload = Json::object();
  // The return type is spelled out because the two returns differ in type. " a " becomes "a";
  // blank or missing becomes null.
  auto trimmed_or_null = [](const std::optional<std::string>& value) -> Json {
    const std::string_view text = value ? trim_white_space(*value) : std::string_view();
    if (text.empty()) return nullptr;
    return std::string(text);
  };
  // Both keys are written each time, so a value from an earlier choice cannot stay beside the new
  // one.
  payload["fromAccountKey"] = trimmed_or_null(account_key);
  payload["fromAccountEmail"] = trimmed_or_null(account_email);
  return mark_card_sent(client, message_id, card->session_id, card->kind.value_or(""), payload);
}

std::expected<void, BackendError> set_task_completed_at(BackendClient& client, const CardRef& ref, bool complete) {
  auto card = locate(ref);
  if (!card) return std::unexpected(std::move(card.error()));
  const std::string kind = card->kind.value_or("");
  Json& payload = card->payload;
  // Clearing writes null and keeps the key.
  const Json value = complete ? Json(now_iso8601_millis(client)) : Json(nullptr);
  bool changed = false;
  // These kinds hold the time inside "taskMeta", which is not created when missing; a personal
  // task holds it at the top level of its payload.
  if (kind == "draft" || kind == "emailProposal" || kind == "slackProposal") {
    if (payload.is_object()) {
      if (auto meta = payload.find("taskMeta"); meta != payload.end() && meta->is_object()) {
        (*meta)["completedAt"] = value;
        changed = true;
      }
    }
  } else if (kind == "personal_task") {
    if (payload.is_null()) payload = Json::object();
    payload["completedAt"] = value;
    changed = true;
  }
  if (!changed) return {};
  return mark_card_sent(client, ref.message_id, card->session_id, kind, payload);
}

}  // namespace tallowmere::cards
