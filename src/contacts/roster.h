// The people pickers' list of reachable contacts, and the roster the user
// arranges during onboarding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contacts/resolver.h"

namespace tallowmere::contacts {

inline constexpr std::size_t k_max_ranked_contacts = 50;

// One reachable contact with the one channel the composer should use.
struct RankedContactEntry {
  std::string id;
  std::string display_name;
  std::string channel;  // "slack", "email" or "sms"
  std::string handle;

  friend bool operator==(const RankedContactEntry&, const RankedContactEntry&) = default;
};

struct RosterEntry {
  std::string display_name;  // carried by the UI, not used here
  std::string channel;
  std::string handle;
};

// At most 50 contacts other than "self", most recently updated first
// (equal times keep the store's order), each on its first address of Slack,
// e-mail, phone; contacts without any are left out.
std::vector<RankedContactEntry> ranked_contacts(ContactStore& store);

// Records the user's own e-mail and phone (when not blank) on "self" and
// each listed person's 1-based roster position as "top_delegate". People
// not in the store are passed over; nobody is created.
void save_roster(ContactStore& store, const ContactLearningUploader* uploader, const std::vector<RosterEntry>& rows,
                 std::string_view user_email, std::string_view user_phone);

}  // namespace tallowmere::contacts
