/*
 * Reduces the stored contacts to a short list with one address per person, and writes an arranged
 * list back as preferences. Reading sorts before it picks addresses, so the cap keeps the newest
 * reachable people. Writing looks up the owner of each row's trimmed handle and stores the row's
 * position on that owner.
 */
#include "contacts/roster.h"

#include <algorithm>

#include "contacts/learning.h"
#include "contacts/records.h"
#include "util/text.h"

namespace tallowmere::contacts {

std::vector<RankedContactEntry> ranked_contacts(ContactStore& store) {
  auto contacts = load_all_contacts(store);
  std::erase_if(contacts, [](const ContactRecord& c) { return c.id == "self"; });
  std::stable_sort(contacts.begin(), contacts.end(),
                   [](const ContactRecord& a, const ContactRecord& b) { return a.updated_at > b.updated_at; });
  std::vector<RankedContactEntry> out;
  for (auto& contact : contacts) {
    // The cap counts entries kept, not contacts visited, so a contact without an address takes no
    // place.
    if (out.size() >= k_max_ranked_contacts) break;
    // Present means stored, even as an empty text.
    RankedContactEntry entry{contact.id, contact.display_name, {}, {}};
    if (contact.slack_user_id) {
      entry.channel = "slack";
      entry.handle = *contact.slack_user_id;
    } else if (contact.gmail_address) {
      entry.channel = "email";
      entry.handle = *contact.gmail_address;
    } else if (contact.imessage_address) {
      entry.channel = "sms";
      entry.handle = *contact.imessage_address;
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void save_roster(ContactStore& store, const ContactLearningUploader* uploader, const std::vector<RosterEntry>& rows,
                 std::string_view user_email, std::string_view user_phone) {
  if (const auto email = trim_white_space(user_email); !email.empty()) {
    set_self_preference(store, uploader, "email", email);
  }
  if (const auto phone = trim_white_space(user_phone); !phone.empty()) {
    set_self_preference(store, uploader, "phone", phone);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The list's "email" becomes the look-up's "gmail", and its "sms" falls through to "imessage".
    const auto& row = rows[i];
    // Anything but the two exact names is a phone number.
    const std::string_view channel = row.channel == "slack" ? "slack" : row.channel == "email" ? "gmail" : "imessage";
    auto owner = find_contact_by_address(store, trim_white_space(row.handle), channel);
    if (!owner) continue;
    // Skipped rows still use up a position: if the second of three is unknown, the others get "1"
    // and "3".
    set_contact_preference_core(store, uploader, owner->id, "top_delegate", std::to_string(i + 1));
  }
}

}  // namespace tallowmere::contacts
