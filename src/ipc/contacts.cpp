/*
 * Answers contact-book commands by reading named arguments from the Call, passing them to the
 * contact core and shaping the outcome as JSON. The commands that use the contact book fetch the
 * process-wide resolver afresh on each call and work through its store and uploader; when it is
 * missing they still answer, with null, an empty list or the input unchanged. The tone-consent and
 * footer switches take another road: they go to the service through the backend client, and reject
 * when there is no client or the request fails.
 */
#include "ipc/contacts.h"

#include "app/app_state.h"
#include "backend/settings.h"
#include "contacts/learning.h"
#include "contacts/mentions.h"
#include "contacts/resolver.h"
#include "contacts/roster.h"
#include "ipc/arg_records.h"
#include "ipc/events.h"
#include "util/text.h"

namespace tallowmere::ipc::contacts {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Contacts";
// The tone-consent and e-mail-footer switches are account settings: read
// fresh from the service, unset counting as on.
Reply read_switch(Call& call, std::optional<bool> backend::AccountSettings::*field) {
  // The dispatcher fills call.state only for rows marked State::Required, so the rows of the four
  // switch commands must carry that mark; with any other, this line would reach through a null
  // pointer.
  if (!call.state->backend_client) return reject("backend not configured");
  auto settings = backend::get_account_settings(*call.state->backend_client);
  if (!settings) return reject(backend::backend_error_to_string(settings.error()));
  // Two layers can be empty here: a failed request was rejected above, while a successful one
  // without a settings record counts as on. In a record that exists, a stored false stays false
  // and only an unset field becomes true.
  if (!*settings) return OrderedJson(true);
  return OrderedJson(((**settings).*field).value_or(true));
}

// Sends a patch holding just the one key, for example {"tone_consent_enabled": false}, so the
// other account settings are not part of the request. The key is the service's own field name, not
// the name of the command's argument, which is "enabled" for both switches.
Reply write_switch(Call& call, std::string_view key) {
  if (!call.state->backend_client) return reject("backend not configured");
  Json body = Json::object();
  body[std::string(key)] = call.args.boolean("enabled");
  auto sent = backend::patch_account_settings(*call.state->backend_client, body);
  if (!sent) return reject(backend::backend_error_to_string(sent.error()));
  return null_reply();
}

}  // namespace

// Without a resolver (the database could not be opened) these answer as if
// the contact book were empty and store nothing.

Reply resolve_contact(Call& call) {
  auto resolver = tallowmere::contacts::global_contact_resolver();
  // The callback captures this pointer by value rather than the Call, so it depends on the shell
  // alone; the shell has to outlive any run of it.
  shell::Shell* shell = &call.shell;
  // The resolver is handed over even when it is null, unlike in the commands below, because the
  // core must still produce an outcome for the reply.
  auto outcome = tallowmere::contacts::resolve_contact_core(
      resolver, call.args.string("query"), call.args.string("channel"), call.args.opt_string("contextHint"),
      call.args.opt_string("category"), [shell](const OrderedJson& payload) {
        // A window that cannot be reached misses the choice; the reply still
        // carries it.
        (void)emit_event(*shell, events::k_contacts_disambiguation, payload);
      });
  return tallowmere::contacts::resolve_outcome_json(outcome);
}

Reply record_contact_confirmation(Call& call) {
  if (auto resolver = tallowmere::contacts::global_contact_resolver()) {
    tallowmere::contacts::record_contact_confirmation_core(*resolver, call.args.string("query"),
                                                           call.args.string("channel"), call.args.string("contactId"));
  }
  // The reply is null with or without a resolver, so the UI cannot tell from it whether anything
  // was recorded.
  return null_reply();
}

Reply record_contact_rejection(Call& call) {
  if (auto resolver = tallowmere::contacts::global_contact_resolver()) {
    tallowmere::contacts::record_contact_rejection_core(*resolver, call.args.string("query"),
                                                        call.args.string("channel"), call.args.string("contactId"));
  }
  return null_reply();
}

Reply resolve_contact_disambiguation(Call& call) {
  if (auto resolver = tallowmere::contacts::global_contact_resolver()) {
    // Hands over the chosen id and the list of option ids in one call, where a plain confirmation
    // or rejection names a single contact.
    tallowmere::contacts::resolve_contact_disambiguation_core(
        *resolver, call.args.string("query"), call.args.string("channel"), call.args.string("chosenId"),
        call.args.strings("optionIds"), call.args.opt_string("contextHint"));
  }
  return null_reply();
}

Reply contact_display_name(Call& call) {
  auto resolver = tallowmere::contacts::global_contact_resolver();
  if (!resolver) return null_reply();
  auto name = tallowmere::contacts::display_name_for_address(*resolver->store, call.args.string("address"),
                                                             call.args.string("channel"));
  // An address without a known name gives null, the same answer as a missing resolver; neither is
  // a rejection.
  return name ? OrderedJson(*name) : OrderedJson(nullptr);
}

// Sends the key "nickname", in any ASCII case, down the nickname path and stores every other key
// as a preference. Key "NickName" with value "Mum" therefore does what set_contact_nickname does
// with phrase "Mum".
Reply set_contact_preference(Call& call) {
  auto resolver = tallowmere::contacts::global_contact_resolver();
  if (!resolver) return null_reply();
  const std::string key = call.args.string("key");
  if (equals_ignoring_ascii_case(key, "nickname")) {
    // Mind the argument order: the nickname core takes the phrase before the contact id, while the
    // preference core takes the contact id first, then key and value. The uploader is only lent as
    // a raw pointer; the resolver keeps ownership.
    tallowmere::contacts::set_contact_nickname_core(*resolver->store, resolver->uploader.get(),
                                                    call.args.string("value"), call.args.string("contactId"));
  } else {
    tallowmere::contacts::set_contact_preference_core(*resolver->store, resolver->uploader.get(),
                                                      call.args.string("contactId"), key, call.args.string("value"));
  }
  return null_reply();
}

Reply set_contact_nickname(Call& call) {
  if (auto resolver = tallowmere::contacts::global_contact_resolver()) {
    tallowmere::contacts::set_contact_nickname_core(*resolver->store, resolver->uploader.get(),
                                                    call.args.string("phrase"), call.args.string("contactId"));
  }
  return null_reply();
}

Reply contacts_authorization(Call&) { return std::unexpected(not_available(k_feature)); }
Reply request_contacts_access(Call&) { return std::unexpected(not_available(k_feature)); }
Reply import_system_contacts(Call&) { return std::unexpected(not_available(k_feature)); }

Reply ranked_contacts(Call&) {
  OrderedJson out = OrderedJson::array();
  auto resolver = tallowmere::contacts::global_contact_resolver();
  // An empty array rather than null, so the reply is a list in either case.
  if (!resolver) return out;
  // The items keep the order in which the ranking returns them, since each is appended in turn.
  for (const auto& entry : tallowmere::contacts::ranked_contacts(*resolver->store)) {
    OrderedJson item = OrderedJson::object();
    item["id"] = entry.id;
    item["displayName"] = entry.display_name;
    item["channel"] = entry.channel;
    item["handle"] = entry.handle;
    out.push_back(std::move(item));
  }
  return out;
}

Reply save_roster(Call& call) {
  // The row check of the command table has already refused a malformed list.
  auto rows = read_roster_rows(call.args.json("rows"));
  // The list is checked before the resolver is looked up, so a malformed one is refused even when
  // there is no contact book to save to.
  if (!rows) return reject(rows.error());
  const std::string user_email = call.args.string("userEmail");
  const std::string user_phone = call.args.string("userPhone");
  auto resolver = tallowmere::contacts::global_contact_resolver();
  if (!resolver) return null_reply();
  std::vector<tallowmere::contacts::RosterEntry> entries;
  entries.reserve(rows->size());
  // The strings are moved out of the rows, which must not be read after this loop.
  for (auto& row : *rows) entries.push_back({std::move(row.display_name), std::move(row.channel), std::move(row.handle)});
  tallowmere::contacts::save_roster(*resolver->store, resolver->uploader.get(), entries, user_email, user_phone);
  return null_reply();
}

Reply slack_mention_preview(Call& call) {
  const std::string body = call.args.string("body");
  const std::string target = call.args.string("target");
  // Starts as the body unchanged with no spans; this is the answer when there is no resolver to
  // supply candidates.
  tallowmere::contacts::MentionPreview preview{body, {}};
  if (auto resolver = tallowmere::contacts::global_contact_resolver()) {
    const auto candidates =
        tallowmere::contacts::load_slack_mention_candidates(*resolver->store, resolver->store->now(), std::nullopt);
    preview = tallowmere::contacts::slack_mention_preview_of(body, target, candidates);
  }
  OrderedJson out = OrderedJson::object();
  out["text"] = preview.text;
  OrderedJson spans = OrderedJson::array();
  // Each span becomes a two-element array, so a span from 3 to 8 is sent as [3,8].
  for (const auto& [start, end] : preview.spans) spans.push_back(OrderedJson::array({start, end}));
  out["spans"] = std::move(spans);
  return out;
}
Reply contacts_sync_directory(Call&) { return std::unexpected(not_available(k_feature)); }
Reply get_tone_consent(Call& call) { return read_switch(call, &backend::AccountSettings::tone_consent_enabled); }
// The key written here and the field read by get_tone_consent must mean the same setting; nothing
// ties the string to the struct member, so change them together. The footer pair below works the
// same way.
Reply set_tone_consent(Call& call) { return write_switch(call, "tone_consent_enabled"); }
Reply get_email_footer_enabled(Call& call) {
  return read_switch(call, &backend::AccountSettings::email_footer_enabled);
}
Reply set_email_footer_enabled(Call& call) { return write_switch(call, "email_footer_enabled"); }

}  // namespace tallowmere::ipc::contacts
