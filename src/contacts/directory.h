// The contact list sent to the service after every import, as a full list
// or as the changes since the last accepted upload; and the refresh of a
// connected provider's directory on the service.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "contacts/records.h"

namespace tallowmere::contacts {

// What the last accepted upload held: its roster hash and each contact's
// content hash.
struct RosterManifest {
  std::optional<std::string> manifest_hash;
  std::map<std::string, std::string> roster_hashes;
};

// <data>/contacts/<sanitised scope>, where <data> is the roaming
// "com.tallowmere" folder, or that name in the private temporary folder
// when the roaming folder cannot be resolved. Not created.
std::filesystem::path roster_manifest_dir(std::string_view account_scope);
// A missing, unreadable or malformed file reads as an empty manifest.
RosterManifest read_roster_manifest(const std::filesystem::path& file);
std::string roster_manifest_json(const RosterManifest& manifest);

// SHA-256 (lower-case hex) of the eight compared fields joined by U+001F.
std::string contact_content_hash(const ContactRecord& contact);
// SHA-256 of the "id:hash" lines sorted by id, joined by "\n".
std::string roster_manifest_hash(const std::map<std::string, std::string>& hashes_by_id);
json::Json contact_upload_fields(const ContactRecord& contact, const std::string& content_hash);

// The outcome of an upload that did not fail: the summary of what was sent
// ("full=N" or "added=A modified=M removed=R"), or none when nothing needed
// sending (unchanged) or the contacts base is not configured.
using UploadOutcome = std::optional<std::string>;
// One POST to "/v1/contacts/sync" with the ID token, never retried; the
// manifest is written only after a 2xx reply.
std::expected<UploadOutcome, backend::BackendError> upload_contact_roster(ContactStore& store,
                                                                          backend::BackendClient& client,
                                                                          std::string_view account_scope);

// The providers whose directory the service can refresh.
bool is_directory_provider(std::string_view provider);
// Asks the integrations base to refresh one provider's directory (GET
// ".../integrations/<provider>/contacts?refresh=1[&account=…]"). Nothing
// configured, no access token or no answer end quietly; an error status is
// logged and rejected with a sentence for the UI.
std::expected<void, std::string> contacts_sync_directory(backend::BackendClient& client, std::string_view provider,
                                                         const std::optional<std::string>& account);

}  // namespace tallowmere::contacts
