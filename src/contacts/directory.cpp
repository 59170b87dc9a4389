/*
 * Uploads the local contacts as a difference from what the service last accepted, and separately
 * asks the service to refresh a provider's directory. For the upload, contact hashes are combined
 * into one roster hash and compared with a manifest file kept per account scope. That file decides
 * between no request, a full list and a list of changes, and it is replaced after an accepted
 * upload, so it describes the service's side rather than the local table. The directory refresh
 * shares none of this state; it makes one request and turns HTTP errors into messages for the
 * caller.
 */
#include "contacts/directory.h"

#include <fmt/format.h>

#include <algorithm>

#include "backend/auth.h"
#include "backend/call.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/url.h"

namespace tallowmere::contacts {

namespace {

constexpr std::string_view k_manifest_name = "roster-manifest.json";

// Makes one folder name out of a scope. It works on bytes, so "team/7" becomes "team_7" and a
// two-byte UTF-8 letter becomes two underscores.
std::string sanitize_scope(std::string_view scope) {
  std::string out;
  for (char c : scope) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    out.push_back(keep ? c : '_');
  }
  // These names would point at the contacts folder itself or its parent.
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

// Returns a reference, so the empty string has to be static. A missing value and an empty one look
// the same to the caller.
const std::string& or_empty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

std::string hex_sha256(std::string_view text) {
  const auto digest = sha256(text);
  return to_hex(digest);
}

}  // namespace

std::filesystem::path roster_manifest_dir(std::string_view account_scope) {
  std::filesystem::path data;
  if (!fs::roaming_dir().empty()) {
    data = fs::data_dir();
  } else if (auto temp = fs::private_temp_dir()) {
    data = *temp / "com.tallowmere";
  } else {
    // The last resort is relative to the current working directory.
    data = "com.tallowmere";
  }
  return data / "contacts" / sanitize_scope(account_scope);
}

// Whatever is wrong with the file, the result is an empty manifest, which makes
// upload_contact_roster send the full list. A damaged file therefore costs one larger upload and
// no error.
RosterManifest read_roster_manifest(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text) return {};
  // A contact id repeated inside "roster_hashes" keeps its last value, but
  // a repeated top-level key makes the whole file invalid: the top-level
  // keys are counted while parsing.
  int manifest_keys = 0, hashes_keys = 0;
  json::Json value;
  try {
    value = json::Json::parse(*text, [&](int depth, json::Json::parse_event_t event, json::Json& parsed) {
      // Depth 1 holds the keys of the outermost object. A contact id that happens to read
      // "manifest_hash" sits at depth 2 and is not counted. Returning true keeps the parsed value.
      if (event == json::Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        if (parsed.get_ref<const std::string&>() == "manifest_hash") ++manifest_keys;
        if (parsed.get_ref<const std::string&>() == "roster_hashes") ++hashes_keys;
      }
      return true;
    });
  } catch (...) {
    return {};
  }
  if (!value.is_object() || manifest_keys > 1 || hashes_keys > 1) return {};
  RosterManifest manifest;
  if (auto hash = value.find("manifest_hash"); hash != value.end()) {
    // Null and a missing key both leave the hash unset, which matches what roster_manifest_json
    // writes for an unset one.
    if (hash->is_string()) manifest.manifest_hash = hash->get<std::string>();
    else if (!hash->is_null()) return {};
  }
  if (auto hashes = value.find("roster_hashes"); hashes != value.end()) {
    if (!hashes->is_object()) return {};
    for (const auto& [id, hash] : hashes->items()) {
      if (!hash.is_string()) return {};
      manifest.roster_hashes[id] = hash.get<std::string>();
    }
  }
  return manifest;
}

std::string roster_manifest_json(const RosterManifest& manifest) {
  json::OrderedJson out = json::OrderedJson::object();
  out["manifest_hash"] = manifest.manifest_hash ? json::OrderedJson(*manifest.manifest_hash) : json::OrderedJson();
  json::OrderedJson hashes = json::OrderedJson::object();
  for (const auto& [id, hash] : manifest.roster_hashes) hashes[id] = hash;
  out["roster_hashes"] = std::move(hashes);
  return json::dump(out);
}

// The separator keeps neighbouring fields apart: "ab" then "" and "a" then "b" would otherwise
// hash alike. Changing the field list or its order changes the hashes of contacts that did not
// change, so they would be uploaded as modified. The id, slack_team_id and source are not part of
// the text, so a change in one of those leaves this hash as it was.
std::string contact_content_hash(const ContactRecord& c) {
  constexpr char k_unit_separator = '\x1f';
  std::string text = c.display_name;
  for (const auto* field : {&c.given_name, &c.family_name, &c.imessage_address, &c.slack_user_id, &c.gmail_address,
                            &c.role, &c.category}) {
    text.push_back(k_unit_separator);
    text += or_empty(*field);
  }
  return hex_sha256(text);
}

// Hashes lines of the form id:hash joined by line breaks, with none at the end: {a: h1, b: h2}
// gives "a:h1", a break, "b:h2". The sorted map makes the result independent of the order in which
// contacts were loaded.
std::string roster_manifest_hash(const std::map<std::string, std::string>& hashes_by_id) {
  std::string text;
  for (const auto& [id, hash] : hashes_by_id) {  // std::map: ascending byte order of the id
    if (!text.empty()) text.push_back('\n');
    text += id;
    text.push_back(':');
    text += hash;
  }
  return hex_sha256(text);
}

// Optional fields that are empty are left out just like missing ones, in line with
// contact_content_hash, which treats the two alike.
json::Json contact_upload_fields(const ContactRecord& c, const std::string& content_hash) {
  json::Json out = json::Json::object();
  out["contact_id"] = c.id;
  out["display_name"] = c.display_name;
  auto optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) out[key] = *value;
  };
  optional("given_name", c.given_name);
  optional("family_name", c.family_name);
  optional("imessage_address", c.imessage_address);
  optional("slack_user_id", c.slack_user_id);
  optional("slack_team_id", c.slack_team_id);
  optional("gmail_address", c.gmail_address);
  optional("role", c.role);
  optional("category", c.category);
  if (!c.source.empty()) out["source"] = c.source;
  out["content_hash"] = content_hash;
  return out;
}

std::expected<UploadOutcome, backend::BackendError> upload_contact_roster(ContactStore& store,
                                                                          backend::BackendClient& client,
                                                                          std::string_view account_scope) {
  const auto folder = roster_manifest_dir(account_scope);
  (void)fs::ensure_dir(folder);
  const auto manifest_file = folder / k_manifest_name;
  const RosterManifest previous = read_roster_manifest(manifest_file);

  auto url = backend::join_service_url(client.config.contacts_api_base, "/v1/contacts/sync");
  // Without a usable service address the upload counts as done with an empty outcome, not as an
  // error.
  if (!url) return UploadOutcome{};

  const auto contacts = load_all_contacts(store);
  std::map<std::string, std::string> hashes;
  // Runs parallel to contacts, one hash per row, while hashes has one per id, the last row
  // winning.
  std::vector<std::string> hash_of_row;
  hash_of_row.reserve(contacts.size());
  for (const auto& contact : contacts) {
    hash_of_row.push_back(contact_content_hash(contact));
    hashes[contact.id] = hash_of_row.back();
  }
  const std::string roster_hash = roster_manifest_hash(hashes);
  // An unchanged roster ends here, before a token is requested. An unset previous hash is unequal
  // to the new one, so a first run goes on.
  if (previous.manifest_hash == roster_hash) return UploadOutcome{};

  json::Json body = json::Json::object();
  body["manifest_hash"] = roster_hash;
  std::string summary;
  // Holds for a first upload, for an unreadable manifest and after an accepted empty roster.
  if (previous.roster_hashes.empty()) {
    json::Json full = json::Json::array();
    for (std::size_t i = 0; i < contacts.size(); ++i) full.push_back(contact_upload_fields(contacts[i], hash_of_row[i]));
    body["full"] = std::move(full);
    summary = fmt::format("full={}", contacts.size());
  } else {
    // Example: with {a: 1, b: 2, c: 3} before and {a: 1, b: 9, d: 4} now, d is added, b is
    // modified, c is removed and a is not sent. Added and modified carry full contacts, removed
    // just ids.
    json::Json added = json::Json::array(), modified = json::Json::array(), removed = json::Json::array();
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      const auto& contact = contacts[i];
      // A repeated id (only possible in a damaged table) is sent once.
      if (hashes[contact.id] != hash_of_row[i]) continue;
      auto before = previous.roster_hashes.find(contact.id);
      if (before == previous.roster_hashes.end()) added.push_back(contact_upload_fields(contact, hash_of_row[i]));
      else if (before->second != hash_of_row[i]) modified.push_back(contact_upload_fields(contact, hash_of_row[i]));
    }
    for (const auto& [id, hash] : previous.roster_hashes) {
      if (!hashes.contains(id)) removed.push_back(id);
    }
    // Has to come before the moves below, which empty the arrays it counts.
    summary = fmt::format("added={} modified={} removed={}", added.size(), modified.size(), removed.size());
    if (!added.empty()) body["added"] = std::move(added);
    if (!modified.empty()) body["modified"] = std::move(modified);
    if (!removed.empty()) body["removed"] = std::move(removed);
  }

  // This call uses the id token, while contacts_sync_directory uses the access token. A failure
  // here leaves the manifest as it was.
  auto token = backend::call_bearer_token(client, backend::StoredTokens::id_token);
  if (!token) return std::unexpected(token.error());
  // Sent once: the manifest only moves on an accepted upload, so a failed
  // one is simply computed and sent again at the next import.
  auto reply = backend::send_attempts(client, 1, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(backend::Method::Post, *url), *token), body);
  });
  if (!reply) return std::unexpected(reply.error());

  // Takes over the hashes computed above, not a fresh read of the store, so the manifest matches
  // what was sent. If writing it fails, the next import compares against the old manifest and
  // sends the difference again.
  RosterManifest next{roster_hash, std::move(hashes)};
  (void)fs::atomic_write(manifest_file, roster_manifest_json(next), 0600, fs::RenameFallback::WriteDirect);
  return UploadOutcome{std::move(summary)};
}

// The name is put into the request path without escaping, so this list also limits what can appear
// there.
bool is_directory_provider(std::string_view provider) {
  return provider == "slack" || provider == "google" || provider == "microsoft";
}

std::expected<void, std::string> contacts_sync_directory(backend::BackendClient& client, std::string_view provider,
                                                         const std::optional<std::string>& account) {
  if (!is_directory_provider(provider)) return std::unexpected(fmt::format("unknown provider: {}", provider));
  // A missing base address or token ends the call as a success; the caller gets no sign that
  // nothing was requested.
  auto base = backend::configured_base_url(client.config.integrations_api_base);
  if (!base) return {};
  auto token = backend::call_bearer_token(client, backend::StoredTokens::access_token);
  if (!token) return {};
  std::string url = fmt::format("{}/integrations/{}/contacts?refresh=1", *base, provider);
  // A blank account is treated like none and the parameter is left out. The URL already has a
  // query, hence the leading ampersand.
  if (account && !trim_white_space(*account).empty()) {
    url += "&account=" + percent_encode_query_component(trim_white_space(*account));
  }
  auto reply = backend::send_attempts(client, 1, [&] {
    return backend::bearer_auth(backend::http_request(backend::Method::Get, url), *token);
  });
  // The body of the reply is not read: the request is made for its effect on the service.
  if (reply) return {};
  const auto& error = reply.error();
  // Failures without an HTTP status, such as a lost connection, are reported as success and not
  // logged here.
  if (error.kind != backend::BackendError::Kind::Http) return {};
  // Logged as a warning, so client_log_layer, which passes on errors alone, does not turn it into
  // a client-log event.
  log::warn("contacts", "directory sync failed", {{"provider", provider}, {"status", error.status}});
  // Three statuses get a text that tells the user what to do; others are passed on as a number,
  // for example "http 500".
  switch (error.status) {
    case 401: return std::unexpected("not connected \u2014 reconnect this account");
    case 403: return std::unexpected("missing scope \u2014 reconnect and grant directory/contacts access");
    case 429: return std::unexpected("rate limited \u2014 try again shortly");
    default: break;
  }
  return std::unexpected(fmt::format("http {}", error.status));
}

}  // namespace tallowmere::contacts
