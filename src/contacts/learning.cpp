/*
 * Records what the user confirms, rejects or sets about contacts, first in the local store and
 * then as operations queued for upload. Confirmations, rejections and nicknames resolve the given
 * id to its canonical form before anything is written, so the store and the upload name the same
 * contact. The disambiguation and preference paths take ids as given. The uploader is optional
 * throughout: with a null one the store is still written and nothing is queued.
 */
#include "contacts/learning.h"

#include "contacts/sqlite.h"
#include "util/text.h"

namespace tallowmere::contacts {

void record_contact_confirmation_core(ContactResolver& resolver, std::string_view query, std::string_view channel,
                                      std::string_view contact_id) {
  const std::string id = canonical_contact_id(*resolver.store, contact_id, channel);
  // No context hint goes with a plain confirmation; nicknames and disambiguations are the paths
  // that can pass one.
  record_alias_confirmation(*resolver.store, query, channel, id, std::nullopt);
  if (resolver.uploader) resolver.uploader->enqueue(remember_alias_op(query, channel, id));
}

void record_contact_rejection_core(ContactResolver& resolver, std::string_view query, std::string_view channel,
                                   std::string_view contact_id) {
  const std::string id = canonical_contact_id(*resolver.store, contact_id, channel);
  record_alias_rejection(*resolver.store, query, channel, id);
  if (resolver.uploader) resolver.uploader->enqueue(reject_alias_op(query, channel, id));
}

void set_contact_nickname_core(ContactStore& store, const ContactLearningUploader* uploader, std::string_view phrase,
                               std::string_view contact_id) {
  // The trimmed phrase keeps its case for the preference and the upload, while the aliases below
  // get a lower-case copy.
  const auto trimmed = trim_white_space(phrase);
  if (trimmed.empty()) return;
  // A nickname belongs to no single channel, so the id is looked up under "any".
  const std::string id = canonical_contact_id(store, contact_id, "any");
  if (!get_contact_by_id(store, id)) return;
  upsert_contact_preference(store, id, "nickname", trimmed);
  // One alias is confirmed for "any" and one for each channel the contact has an address on. A
  // contact with a Slack id and a Gmail address but no iMessage address gets three: "any", "slack"
  // and "gmail".
  std::vector<std::string_view> channels = {"any"};
  if (auto contact = get_contact_by_id(store, id)) {
    if (contact->imessage_address) channels.push_back("imessage");
    if (contact->slack_user_id) channels.push_back("slack");
    if (contact->gmail_address) channels.push_back("gmail");
  }
  const std::string lowered = to_lower_full(trimmed);
  for (auto channel : channels) record_alias_confirmation(store, lowered, channel, id, std::string("nickname"));
  if (uploader) uploader->enqueue(remember_nickname_op(trimmed, id));
}

void set_contact_preference_core(ContactStore& store, const ContactLearningUploader* uploader,
                                 std::string_view contact_id, std::string_view key, std::string_view value) {
  upsert_contact_preference(store, contact_id, key, value);
  if (uploader) uploader->enqueue(set_preference_op(contact_id, key, value));
}

void resolve_contact_disambiguation_core(ContactResolver& resolver, std::string_view query, std::string_view channel,
                                         std::string_view chosen_id, const std::vector<std::string>& option_ids,
                                         const std::optional<std::string>& context_hint) {
  // Options keep their order and duplicates, and a choice that is not among them leaves every
  // option rejected. For options a, b, c with b chosen, a and c are rejected.
  std::vector<std::string> rejected;
  for (const auto& id : option_ids) {
    if (id != chosen_id) rejected.push_back(id);
  }
  auto& store = *resolver.store;
  record_alias_confirmation(store, query, channel, chosen_id, context_hint);
  for (const auto& id : rejected) record_alias_rejection(store, query, channel, id);
  // The choice is also stored as one record with its rejected options and hint, next to the
  // separate alias rows written above.
  insert_disambiguation(store, query, channel, chosen_id, rejected, context_hint);
  if (!resolver.uploader) return;
  resolver.uploader->enqueue(remember_alias_op(query, channel, chosen_id));
  for (const auto& id : rejected) resolver.uploader->enqueue(reject_alias_op(query, channel, id));
  resolver.uploader->enqueue(record_disambiguation_op(query, chosen_id, rejected, context_hint));
}

void set_self_preference(ContactStore& store, const ContactLearningUploader* uploader, std::string_view key,
                         std::string_view value) {
  // Built whole: g++ 12 at -O3 misreads member-wise assignment into a
  // default-made record as a read of uninitialised bytes.
  const std::int64_t created = store.now();
  const ContactRecord self{.id = "self",
                           .display_name = "Me",
                           .source = "self",
                           .category = "self",
                           .created_at = created,
                           .updated_at = created};
  // The "self" contact is upserted before its preference, so the row written below has a contact
  // to belong to.
  upsert_contact(store, self);
  const auto now = store.now();
  store.with_connection([&](sqlite3* db) {
    // One row per contact and key: setting the same key again replaces the value and time instead
    // of adding a row. Both branches set is_self, so a row first stored without the mark gains it.
    Statement statement(db,
                        "INSERT INTO preferences (contact_id, key, value, updated_at, is_self)\n"
                        "VALUES (?1, ?2, ?3, ?4, 1)\n"
                        "ON CONFLICT(contact_id, key) DO UPDATE SET\n"
                        "value=excluded.value, updated_at=excluded.updated_at, is_self=1;");
    statement.bind(1, "self").bind(2, key).bind(3, value).bind(4, now);
    statement.run();
  });
  if (uploader) uploader->enqueue(set_self_op(key, value));
}

}  // namespace tallowmere::contacts
