// The simulated address book: a vCard file stands for the user's contacts,
// and it can be told to refuse access.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/contacts.h"

namespace tallowmere::platform::sim {

struct ContactsScript {
  std::optional<std::filesystem::path> vcf;  // none: an empty book
  bool denied = false;                       // every opening fails
};

class SimContacts final : public RememberingContactsBackend {
 public:
  void set_vcf(std::optional<std::filesystem::path> vcf);
  void set_denied(bool denied);

 protected:
  std::expected<void, std::string> open_book() override;
  std::expected<std::vector<SystemContact>, std::string> read_open_book() override;

 private:
  std::mutex mutex_;
  ContactsScript script_;
};

// The simulated address book behind AppState's object, or null.
SimContacts* sim_contacts(ContactsBackend* backend);

}  // namespace tallowmere::platform::sim
