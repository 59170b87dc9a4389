// The operating system's address book. Every read of the user's system
// contacts goes through this interface; AppState owns the one object.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/permission.h"

namespace tallowmere::platform {

// "granted", "denied", "notDetermined" for the UI.
using ContactsAuthorization = PermissionState;

// One person as the address book gives it.
struct SystemContact {
  std::string display_name;  // never blank
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  // One label per significant other: "Spouse", "Partner", "Sibling",
  // "Parent", "Child" or "Other".
  std::vector<std::string> relationships;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> company;
  std::optional<std::string> job_title;
  std::optional<std::string> primary_phone;  // present whenever phones is not

  friend bool operator==(const SystemContact&, const SystemContact&) = default;
};

class ContactsBackend {
 public:
  virtual ~ContactsBackend() = default;

  // The outcome of the last opening of the address book; never asks.
  virtual ContactsAuthorization authorization_status() = 0;
  // Opens the address book once: granted, or denied when it cannot be
  // opened; other failures are passed on.
  virtual std::expected<ContactsAuthorization, PlatformError> request_access() = 0;
  // Every contact, in the book's order. Blocks until the system answers.
  virtual std::expected<std::vector<SystemContact>, PlatformError> read_all_contacts() = 0;
  // Empty without touching the book after a failed opening; a refusal
  // while reading is an empty list too.
  virtual std::expected<std::vector<SystemContact>, PlatformError> read_contacts_if_authorized() = 0;
};

// What the address books of every platform share: the remembered outcome
// of the last opening and the rules built on it. A subclass says how to
// open its book and how to read it once open.
class RememberingContactsBackend : public ContactsBackend {
 public:
  ContactsAuthorization authorization_status() override;
  std::expected<ContactsAuthorization, PlatformError> request_access() override;
  std::expected<std::vector<SystemContact>, PlatformError> read_all_contacts() override;
  std::expected<std::vector<SystemContact>, PlatformError> read_contacts_if_authorized() override;

 protected:
  // Opens the book: nothing, or the reason it could not be opened (logged
  // here, and the remembered state becomes failed).
  virtual std::expected<void, std::string> open_book() = 0;
  // Reads every contact of the open book; a failure is an Os error.
  virtual std::expected<std::vector<SystemContact>, std::string> read_open_book() = 0;

 private:
  enum class Opened : std::uint8_t { NotDetermined, Opened, Failed };
  std::expected<void, PlatformError> open_contact_store();

  std::mutex mutex_;
  Opened opened_ = Opened::NotDetermined;
};

}  // namespace tallowmere::platform
