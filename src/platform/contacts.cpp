/*
 * Builds the contacts interface on a subclass's open and read steps, remembering in opened_ how
 * the last opening went. Requests and full reads go through open_contact_store(), which tries the
 * book anew each time, so a later success replaces an earlier failure. The mutex guards only that
 * outcome, not the calls into the subclass.
 */
#include "platform/contacts.h"

#include "util/log.h"

namespace tallowmere::platform {

ContactsAuthorization RememberingContactsBackend::authorization_status() {
  std::lock_guard lock(mutex_);
  switch (opened_) {
    case Opened::Opened: return ContactsAuthorization::Granted;
    case Opened::Failed: return ContactsAuthorization::Denied;
    case Opened::NotDetermined: break;
  }
  return ContactsAuthorization::NotDetermined;
}

std::expected<void, PlatformError> RememberingContactsBackend::open_contact_store() {
  // The book is opened outside the lock: it may wait on the system.
  auto opened = open_book();
  std::lock_guard lock(mutex_);
  if (!opened) {
    log::warn("contacts", "ContactManager::RequestStoreAsync failed", {{"error", opened.error()}});
    opened_ = Opened::Failed;
    // The detailed reason stays in the log; callers get the fixed text "permission denied:
    // contacts".
    return std::unexpected(PlatformError::permission_denied("contacts"));
  }
  opened_ = Opened::Opened;
  return {};
}

std::expected<ContactsAuthorization, PlatformError> RememberingContactsBackend::request_access() {
  auto opened = open_contact_store();
  if (opened) return ContactsAuthorization::Granted;
  if (opened.error().kind == PlatformError::Kind::PermissionDenied) return ContactsAuthorization::Denied;
  return std::unexpected(opened.error());
}

std::expected<std::vector<SystemContact>, PlatformError> RememberingContactsBackend::read_all_contacts() {
  if (auto opened = open_contact_store(); !opened) return std::unexpected(opened.error());
  auto contacts = read_open_book();
  // A failed read leaves opened_ at Opened, so the status still reports Granted.
  if (!contacts) return std::unexpected(PlatformError::os(contacts.error()));
  return std::move(*contacts);
}

std::expected<std::vector<SystemContact>, PlatformError> RememberingContactsBackend::read_contacts_if_authorized() {
  {
    // The lock must end before read_all_contacts(), which takes the same non-recursive mutex
    // again.
    std::lock_guard lock(mutex_);
    if (opened_ == Opened::Failed) return std::vector<SystemContact>{};
  }
  auto contacts = read_all_contacts();
  if (!contacts && contacts.error().kind == PlatformError::Kind::PermissionDenied) return std::vector<SystemContact>{};
  return contacts;
}

}  // namespace tallowmere::platform
