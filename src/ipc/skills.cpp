/*
 * Manages the user's skills on the service, and the cron jobs paired with some of them. A
 * suggestion is recognised by its marker among a skill's triggers, and a paired job is recorded
 * there too, as a trigger starting with "cron_job:"; enabling writes both and disabling reads them
 * back. The daily catch-up takes a separate path through the automations layer. Loading a
 * suggestion fills a card from a conversation, stores it and returns the message. Each command
 * reaches the service through with_client, which rejects when there is no client.
 */
#include "ipc/skills.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/app_state.h"
#include "automations/automations.h"
#include "backend/mod.h"
#include "cards/card.h"
#include "cards/cron_jobs.h"
#include "cards/skills.h"
#include "chat/index.h"
#include "chat/records.h"
#include "ipc/arg_records.h"
#include "reminders/time.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::ipc::skills {
namespace {

using backend::BackendError;

// The one suggestion id that is switched through automations, without a marker or a skill lookup.
constexpr std::string_view k_daily_catchup = "inbox-zero";
constexpr std::string_view k_not_provisioned = "Daily Catchup hasn't been provisioned yet.";
// Written when a suggestion is enabled and searched for when it is disabled; changing it would cut
// stored skills off from their jobs.
constexpr std::string_view k_job_link = "cron_job:";

template <class Body>
Reply with_client(Call& call, Body&& body) {
  auto* client = call.state->backend_client.get();
  if (client == nullptr) return reject(backend::backend_error_to_string(BackendError::not_configured()));
  return body(*client);
}

Reply error_text(const BackendError& error) { return reject(backend::backend_error_to_string(error)); }

// Trimmed, blank ones dropped, order and duplicates kept.
std::vector<std::string> clean_triggers(const std::optional<std::vector<std::string>>& triggers) {
  std::vector<std::string> out;
  if (!triggers) return out;
  for (const auto& t : *triggers) {
    const std::string_view trimmed = trim_white_space(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim_white_space(*text)) : std::string();
}

Reply daily_catchup(backend::BackendClient& client, bool enabled) {
  auto found = automations::set_daily_catchup_enabled(client, reminders::local_timezone_name(), enabled);
  if (!found) return error_text(found.error());
  // The result has two layers: the outer one carries a service error, the inner one tells whether
  // there was a catch-up to switch.
  if (!*found) return reject(std::string(k_not_provisioned));
  return OrderedJson(true);
}

}  // namespace

Reply skills_list(Call& call) {
  return with_client(call, [](backend::BackendClient& client) -> Reply {
    auto rows = cards::list_skills_remote(client);
    if (!rows) return error_text(rows.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& row : *rows) out.push_back(cards::skill_row_json(row));
    return out;
  });
}

Reply skills_create(Call& call) {
  auto input = read_skill_input(call.args.json("skill"));
  if (!input) return reject(std::move(input.error()));
  const std::string name(trim_white_space(input->name));
  // Checked before the client, so bad input is reported as such even with no backend.
  if (name.empty()) return reject("A skill needs a name.");
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    // One reading serves both stamps, so a skill sent without them gets equal created_at and
    // updated_at.
    const std::string now = cards::now_iso8601_millis(client);
    cards::SkillInput skill;
    skill.id = input->id;
    skill.name = name;
    skill.description = trimmed(input->description);
    skill.instructions = trimmed(input->instructions);
    skill.triggers = clean_triggers(input->triggers);
    skill.created_at = input->created_at.value_or(now);
    skill.updated_at = input->updated_at.value_or(now);
    skill.created_from_session_id = input->created_from_session_id;
    if (auto created = cards::create_skill_remote(client, skill); !created) return error_text(created.error());
    return OrderedJson(true);
  });
}

Reply skills_update(Call& call) {
  auto input = read_skill_input(call.args.json("skill"));
  if (!input) return reject(std::move(input.error()));
  // Tested for blankness only: the id goes on as the page sent it, untrimmed.
  if (trim_white_space(input->id).empty()) return reject("Missing skill id.");
  const std::string name(trim_white_space(input->name));
  if (name.empty()) return reject("A skill needs a name.");
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    cards::SkillInput skill;
    skill.id = input->id;
    skill.name = name;
    skill.description = trimmed(input->description);
    skill.instructions = trimmed(input->instructions);
    skill.triggers = clean_triggers(input->triggers);
    // An update leaves created_at and the source session unset, even when the page sent them.
    skill.updated_at = input->updated_at.value_or(cards::now_iso8601_millis(client));
    if (auto updated = cards::update_skill_remote(client, skill); !updated) return error_text(updated.error());
    return OrderedJson(true);
  });
}

Reply skills_delete(Call& call) {
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    if (auto deleted = cards::delete_skill_remote(client, call.args.string("id")); !deleted) {
      return error_text(deleted.error());
    }
    return OrderedJson(true);
  });
}

Reply skills_enable_suggestion(Call& call) {
  const std::string id = call.args.string("id");
  const std::string marker = call.args.string("marker");
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    if (id == k_daily_catchup) return daily_catchup(client, true);
    auto skills = cards::list_skills_remote(client);
    if (!skills) return error_text(skills.error());
    // A skill that already carries the marker ends the command with true, so enabling twice adds
    // no second skill or job.
    for (const auto& s : *skills) {
      if (std::find(s.triggers.begin(), s.triggers.end(), marker) != s.triggers.end()) return OrderedJson(true);
    }

    const std::string name = call.args.opt_string("title").value_or(id);
    std::vector<std::string> triggers{marker};
    std::optional<std::string> job_id;
    const auto schedule = call.args.opt_string("defaultCron");
    // The job is created before the skill because its id has to go into the skill's triggers: with
    // marker "m" and job "42" they become "m" and "cron_job:42". A missing or blank schedule gives
    // a skill without a job.
    if (schedule && !trim_white_space(*schedule).empty()) {
      const std::string prompt = call.args.opt_string("cronPrompt").value_or(
          fmt::format("Apply the \"{}\" automation now using your saved instructions for it.", name));
      auto created = cards::create_cron_job(client, name, *schedule, reminders::local_timezone_name(), prompt, true);
      if (created) {
        job_id = *created;
        triggers.push_back(std::string(k_job_link) + *created);
      } else {
        // The skill is still created, only without the link, so disabling it later finds no job to
        // delete.
        log::warn("tallowmere_lib::ipc::skills", "enable: paired cron create failed — skill will be linkless",
                  {{"error", backend::backend_error_to_string(created.error())}});
      }
    }

    auto skill = cards::new_skill_record(client, name, call.args.opt_string("description").value_or(""),
                                         call.args.opt_string("instructions").value_or(""), std::move(triggers),
                                         std::nullopt);
    auto created = cards::create_skill_remote(client, skill);
    if (created) return OrderedJson(true);
    // Never leave half a pair behind: the job goes with the failed skill.
    if (job_id) (void)cards::delete_cron_job(client, *job_id);
    return error_text(created.error());
  });
}

Reply skills_disable_suggestion(Call& call) {
  const std::string id = call.args.string("id");
  const std::string marker = call.args.string("marker");
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    if (id == k_daily_catchup) return daily_catchup(client, false);
    auto skills = cards::list_skills_remote(client);
    if (!skills) return error_text(skills.error());
    auto carrier = std::find_if(skills->begin(), skills->end(), [&](const cards::SkillRow& s) {
      return std::find(s.triggers.begin(), s.triggers.end(), marker) != s.triggers.end();
    });
    // No skill carries the marker, so there is nothing to disable and the command succeeds.
    if (carrier == skills->end()) return OrderedJson(true);
    // The first link is followed and the search stops there. Cutting the 9 characters of
    // "cron_job:" from "cron_job:42" leaves "42". The result of the deletion is dropped, so a
    // failure there does not keep the skill from being removed.
    for (const auto& t : carrier->triggers) {
      if (!t.starts_with(k_job_link)) continue;
      (void)cards::delete_cron_job(client, std::string_view(t).substr(k_job_link.size()));
      break;
    }
    if (auto deleted = cards::delete_skill_remote(client, carrier->id); !deleted) return error_text(deleted.error());
    return OrderedJson(true);
  });
}

Reply load_skill_suggestion(Call& call) {
  const std::string message_id = call.args.string("messageId");
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    constexpr std::string_view k_kind = "save_skill_proposal";
    auto card = cards::locate_card(message_id, call.args.opt_string("sessionId"), call.args.opt_string("payloadJson"),
                                   std::string(k_kind));
    if (!card) return error_text(card.error());
    // A payload that is not an object is replaced by an empty one, so that the keys below can be
    // set.
    json::Json payload = card->payload.is_object() ? card->payload : json::Json::object();
    // The conversation to read may differ from the session the card belongs to. The card's own
    // session is the fallback here, and is the one used for storing below.
    const std::string session =
        cards::payload_nonempty_str(payload, "sourceSessionId").value_or(card->session_id);
    const auto anchor = cards::payload_nonempty_str(payload, "anchorMessageId");

    auto distilled = cards::distill_skill_remote(client, session, anchor);
    // Set on success and failure alike. A failed distilling does not reject: it is stored on the
    // card as errorMessage, and the name, description, instructions and triggers keep what they
    // had.
    payload["suggestionLoaded"] = true;
    if (distilled) {
      payload["name"] = distilled->name;
      payload["description"] = distilled->description;
      payload["instructions"] = distilled->instructions;
      payload["triggers"] = distilled->triggers;
      // Clears a message that an earlier failed attempt may have left.
      payload["errorMessage"] = nullptr;
    } else {
      const std::string text = backend::backend_error_to_string(distilled.error());
      // Either "out_of_credits" or "http 402" in the text selects the credits message. Another
      // error keeps its text: "timeout" gives "Couldn't read the conversation: timeout".
      payload["errorMessage"] =
          text.find("out_of_credits") != std::string::npos || text.find("http 402") != std::string::npos
              ? std::string("You're out of credits. Buy a credit pack or upgrade your plan from your account page — "
                            "then try again.")
              : "Couldn't read the conversation: " + text;
    }
    // Stored before the reply is built, so the page is not shown a card that could not be saved.
    if (auto stored = cards::mark_card_sent(client, message_id, card->session_id, k_kind, payload); !stored) {
      return error_text(stored.error());
    }
    // The index supplies the message's role and creation time; a message it does not know gets
    // "assistant" and the present time.
    const auto indexed = chat::lookup_indexed_message(message_id);
    chat::ChatMessage message;
    message.id = message_id;
    message.session_id = card->session_id;
    message.role = indexed ? indexed->role : "assistant";
    message.status = "sent";
    message.created_at = indexed ? indexed->created_at : cards::now_iso8601_millis(client);
    message.kind = std::string(k_kind);
    message.payload_json = json::dump(payload);
    return chat::chat_message_json(message);
  });
}

}  // namespace tallowmere::ipc::skills
