/*
 * Imitates in memory the Google calls a client makes, plus the token, mail-change and issue calls
 * of the integrations API. The token call hands out a bearer carrying the current generation
 * number, and the Drive, Calendar and send-as handlers accept only bearers of that generation, so
 * raising the number forces a client to fetch a new one. The integration handlers need a bearer
 * but do not look at its value. Files, events, mail changes and issues sit in members under one
 * mutex, and the accessors return copies. Multipart uploads go through a small parser before
 * anything is stored.
 */
#include "support/routes_google.h"

#include <algorithm>
#include <sstream>

namespace tallowmere::test {
namespace {

using nlohmann::json;

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
// Here "error" is an object with a message, whereas the 401 above carries a plain string.
Reply bad_request(std::string what) { return Reply::json(400, {{"error", {{"message", std::move(what)}}}}); }
Reply not_found() { return Reply::json(404, {{"error", {{"message", "File not found"}}}}); }

// Empty pieces are dropped, so "a,,b" gives a and b, and an empty text gives no ids.
std::vector<std::string> split_ids(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string id; std::getline(in, id, ',');) {
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

struct Part {
  std::string content_type;
  std::string body;
};

// A multipart/related body: "--B" CRLF, headers, CRLF, content, CRLF, ...,
// "--B--". Empty when it is not well formed.
std::optional<std::vector<Part>> parse_multipart(const std::string& body, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
  std::vector<Part> parts;
  // Points at the first header byte of the current part: with boundary "B" the delimiter is "--B",
  // so the first headers start at 3 + 2 = 5.
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::nullopt;
    Part part;
    std::stringstream headers(body.substr(at, head_end - at));
    for (std::string line; std::getline(headers, line);) {
      // getline splits at the line feed only, so the carriage return of each CRLF is still there.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive, so they are lowered before the comparison.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      // A value of spaces only yields npos here, which erases it whole.
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-type") part.content_type = value;
    }
    const auto content_start = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, so searching for both together keeps
    // it out of the content; line breaks inside the content survive.
    const auto next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string::npos) return std::nullopt;
    part.body = body.substr(content_start, next - content_start);
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
    // The closing delimiter must end with CRLF and be the last thing in the body; anything after
    // it makes the body malformed.
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
  }
}

}  // namespace

void FakeGoogle::install(const std::shared_ptr<FakeGoogle>& fake, FakeService& api, FakeService& google) {
  // Wraps a member handler so that a request without a bearer gets 401 before the handler runs.
  // Each wrapper holds the shared pointer, which keeps the fake alive as long as its routes.
  auto route = [fake](Reply (FakeGoogle::*handler)(const RecordedRequest&)) {
    return [fake, handler](const RecordedRequest& r) { return r.bearer() ? ((*fake).*handler)(r) : unauthorized(); };
  };
  api.on("POST", "/integrations/google/token", route(&FakeGoogle::token));
  api.on("POST", "/integrations/google/gmail-modify", route(&FakeGoogle::gmail_modify));
  api.on("POST", "/integrations/linear/create-issue", route(&FakeGoogle::linear_issue));
  google.on("GET", "/drive/v3/files/{id}", route(&FakeGoogle::drive_get));
  google.on("POST", "/drive/v3/files", route(&FakeGoogle::drive_create));
  google.on("PATCH", "/drive/v3/files/{id}", route(&FakeGoogle::drive_patch));
  google.on("POST", "/upload/drive/v3/files", route(&FakeGoogle::drive_upload));
  google.on("PATCH", "/upload/drive/v3/files/{id}", route(&FakeGoogle::drive_media));
  google.on("POST", "/calendar/v3/calendars/primary/events", route(&FakeGoogle::calendar_event));
  google.on("GET", "/gmail/v1/users/me/settings/sendAs", route(&FakeGoogle::send_as));
}

void FakeGoogle::connect(bool connected) {
  std::lock_guard lock(mutex_);
  // Gates only the token call; tokens handed out earlier go on working after a disconnect.
  connected_ = connected;
}

void FakeGoogle::add_account(const std::string& key) {
  std::lock_guard lock(mutex_);
  accounts_.insert(key);
}

void FakeGoogle::revoke_tokens() {
  std::lock_guard lock(mutex_);
  // Outdates each token issued so far: once the generation goes from 1 to 2, "g-1-5" no longer
  // starts with "g-2-".
  ++generation_;
}

int FakeGoogle::tokens_issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

void FakeGoogle::put_file(const std::string& id, std::string bytes, std::vector<std::string> parents) {
  std::lock_guard lock(mutex_);
  // The id doubles as the file's name, and a file already stored under that id is replaced.
  files_[id] = DriveFile{id, "application/octet-stream", std::move(bytes), std::move(parents), false};
}

std::optional<FakeGoogle::DriveFile> FakeGoogle::file(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = files_.find(id);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

void FakeGoogle::set_send_as(json send_as) {
  std::lock_guard lock(mutex_);
  send_as_ = std::move(send_as);
}

std::vector<json> FakeGoogle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<json> FakeGoogle::gmail_changes() const {
  std::lock_guard lock(mutex_);
  return gmail_changes_;
}

std::vector<json> FakeGoogle::linear_issues() const {
  std::lock_guard lock(mutex_);
  return linear_issues_;
}

// Reads the generation, so callers hold the mutex. The hyphen after the number matters: without
// it, generation 1 would also accept "g-12-4".
bool FakeGoogle::token_ok(const RecordedRequest& r) const {
  const auto bearer = r.bearer();
  return bearer && bearer->starts_with("g-" + std::to_string(generation_) + "-");
}

json FakeGoogle::file_json(const std::string& id, const DriveFile& f) const {
  return {{"id", id},
          {"name", f.name},
          {"mimeType", f.mime_type},
          {"webViewLink", "https://drive.google.com/file/d/" + id + "/view"},
          {"size", std::to_string(f.bytes.size())},
          {"parents", f.parents}};
}

// Callers hold the mutex, since the counter is shared by creation and upload.
std::string FakeGoogle::new_file_id() { return "file-" + std::to_string(next_id_++); }

Reply FakeGoogle::token(const RecordedRequest& r) {
  const json body = r.json();
  std::lock_guard lock(mutex_);
  if (!connected_) return Reply::json(404, {{"error", "provider not connected"}});
  // The account is optional; when given, it must be a string added through add_account, and the
  // type test comes first so that get is not called on another type.
  if (body.is_object() && body.contains("account")) {
    if (!body["account"].is_string() || !accounts_.contains(body["account"].get<std::string>())) {
      return Reply::json(404, {{"error", "unknown_account"}});
    }
  }
  // Counted only after the refusals above, and before the token is built, so the token's last
  // number equals tokens_issued() at that moment.
  ++issued_;
  return Reply::json(200, {{"access_token", "g-" + std::to_string(generation_) + "-" + std::to_string(issued_)},
                           {"expires_in", 3600},
                           {"email", nullptr}});
}

Reply FakeGoogle::gmail_modify(const RecordedRequest& r) {
  const json body = r.json();
  if (!body.is_object() || !body.contains("action")) return bad_request("expected an action");
  const bool by_thread = body.contains("thread_id");
  // The two flags are equal when both keys are present or both are absent, so exactly one must be
  // given.
  if (by_thread == body.contains("message_ids")) return bad_request("expected message_ids or thread_id");
  std::lock_guard lock(mutex_);
  gmail_changes_.push_back(body);
  // A thread counts as one change however many messages it has; otherwise the count is the length
  // of the id list.
  return Reply::json(200, {{"ok", true}, {"modified", by_thread ? 1 : body["message_ids"].size()}});
}

Reply FakeGoogle::linear_issue(const RecordedRequest& r) {
  const json body = r.json();
  if (!body.is_object() || !body.contains("team_id") || !body.contains("title")) {
    return bad_request("expected a team and a title");
  }
  std::lock_guard lock(mutex_);
  // Stored before the size is read, so the first issue becomes "ENG-1" and "issue-1".
  linear_issues_.push_back(body);
  const std::string identifier = "ENG-" + std::to_string(linear_issues_.size());
  return Reply::json(200, {{"ok", true},
                           {"issue",
                            {{"id", "issue-" + std::to_string(linear_issues_.size())},
                             {"identifier", identifier},
                             {"title", body["title"]},
                             {"url", "https://linear.app/acme/issue/" + identifier}}}});
}

Reply FakeGoogle::drive_get(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (!token_ok(r)) return Reply::json(401, {{"error", "invalid_token"}});
  const std::string id = *r.path_param("id");
  auto found = files_.find(id);
  if (found == files_.end()) return not_found();
  // The exact value "parents" gives the parents alone, another "fields" value gives the full
  // metadata whatever it lists, and no "fields" gives the raw bytes.
  if (r.query_param("fields") == "parents") return Reply::json(200, {{"parents", found->second.parents}});
  if (r.query_param("fields")) return Reply::json(200, file_json(id, found->second));
  return Reply::text(200, found->second.bytes, "application/octet-stream");
}

Reply FakeGoogle::drive_create(const RecordedRequest& r) {
  const json meta = r.json();
  if (!meta.is_object() || !meta.contains("name")) return bad_request("expected metadata");
  std::lock_guard lock(mutex_);
  // The metadata is checked first, so a bad body sent with an outdated token gets 400, not 401.
  if (!token_ok(r)) return unauthorized();
  // A file lands in "root" unless the metadata names parents, which then replace that default.
  DriveFile f{meta["name"], meta.value("mimeType", "application/octet-stream"), "", {"root"}, false};
  if (meta.contains("parents")) f.parents = meta["parents"].get<std::vector<std::string>>();
  const std::string id = new_file_id();
  files_[id] = f;
  return Reply::json(200, file_json(id, f));
}

Reply FakeGoogle::drive_patch(const RecordedRequest& r) {
  const json meta = r.json();
  if (!meta.is_object()) return bad_request("expected a JSON object");
  std::lock_guard lock(mutex_);
  if (!token_ok(r)) return unauthorized();
  const std::string id = *r.path_param("id");
  auto found = files_.find(id);
  if (found == files_.end()) return not_found();
  DriveFile& f = found->second;
  if (meta.contains("name")) f.name = meta["name"];
  // Trashing only sets the flag: the entry stays in the map and can still be fetched.
  if (meta.contains("trashed")) f.trashed = meta["trashed"];
  // Removals run before additions, so an id in both lists ends up present. Moving a file from
  // "root" with removeParents=root and addParents=file-2 leaves only "file-2".
  for (const auto& removed : split_ids(r.query_param("removeParents").value_or(""))) {
    std::erase(f.parents, removed);
  }
  for (const auto& added : split_ids(r.query_param("addParents").value_or(""))) {
    // A parent already listed is not added twice.
    if (std::find(f.parents.begin(), f.parents.end(), added) == f.parents.end()) f.parents.push_back(added);
  }
  return Reply::json(200, file_json(id, f));
}

Reply FakeGoogle::drive_upload(const RecordedRequest& r) {
  if (r.query_param("uploadType") != "multipart") return bad_request("expected uploadType=multipart");
  const std::string type = r.header("content-type").value_or("");
  const std::string prefix = "multipart/related; boundary=";
  if (!type.starts_with(prefix)) return bad_request("expected multipart/related");
  // Everything after the prefix is taken as the boundary, so it has to come unquoted and as the
  // last parameter.
  auto parts = parse_multipart(r.body, type.substr(prefix.size()));
  // Order counts: the JSON metadata comes first and the file content second.
  if (!parts || parts->size() != 2 || !(*parts)[0].content_type.starts_with("application/json")) {
    return bad_request("malformed multipart body");
  }
  const json meta = json::parse((*parts)[0].body, nullptr, false);
  if (!meta.is_object() || !meta.contains("name")) return bad_request("expected metadata");
  std::lock_guard lock(mutex_);
  if (!token_ok(r)) return unauthorized();
  // A "mimeType" in the metadata wins over the content part's own header.
  DriveFile f{meta["name"], meta.value("mimeType", (*parts)[1].content_type), std::move((*parts)[1].body), {"root"},
              false};
  if (meta.contains("parents")) f.parents = meta["parents"].get<std::vector<std::string>>();
  const std::string id = new_file_id();
  files_[id] = f;
  return Reply::json(200, file_json(id, f));
}

Reply FakeGoogle::drive_media(const RecordedRequest& r) {
  if (r.query_param("uploadType") != "media") return bad_request("expected uploadType=media");
  std::lock_guard lock(mutex_);
  if (!token_ok(r)) return unauthorized();
  const std::string id = *r.path_param("id");
  auto found = files_.find(id);
  if (found == files_.end()) return not_found();
  // Only content and type are replaced; the name, parents and id stay as they were.
  found->second.bytes = r.body;
  found->second.mime_type = r.header("content-type").value_or("");
  return Reply::json(200, file_json(id, found->second));
}

Reply FakeGoogle::calendar_event(const RecordedRequest& r) {
  const json event = r.json();
  if (!event.is_object() || !event.contains("start") || !event.contains("end")) return bad_request("expected an event");
  // Google reads RFC 3339 date-times; a date alone or a stray word is refused.
  for (const char* key : {"start", "end"}) {
    const json& when = event[key];
    // A missing or non-string "dateTime" becomes an empty text, which the length test below
    // refuses.
    const std::string text = when.is_object() && when.contains("dateTime") && when["dateTime"].is_string()
                                 ? when["dateTime"].get<std::string>()
                                 : std::string();
    // Sixteen characters is the length of "YYYY-MM-DDTHH:MM", with the T at index 10. The length
    // test runs first, so the index is in range.
    if (text.size() < 16 || text[10] != 'T') return bad_request(std::string("Invalid ") + key + " time.");
  }
  std::lock_guard lock(mutex_);
  if (!token_ok(r)) return unauthorized();
  // The event is kept as it was sent; the id and links go only into the reply.
  events_.push_back(event);
  json reply = event;
  reply["id"] = "event-" + std::to_string(events_.size());
  reply["htmlLink"] = "https://calendar.google.com/event?eid=" + reply["id"].get<std::string>();
  // A meeting link needs both the conference data in the body and version 1 in the query.
  if (event.contains("conferenceData") && r.query_param("conferenceDataVersion") == "1") {
    reply["hangoutLink"] = "https://meet.google.com/abc-defg-hij";
  }
  return Reply::json(200, reply);
}

Reply FakeGoogle::send_as(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (!token_ok(r)) return unauthorized();
  return Reply::json(200, {{"sendAs", send_as_}});
}

void install_google_routes(RouteWorld& world) {
  auto fake = std::make_shared<FakeGoogle>();
  if (world.development) {
    fake->put_file("dev-file", "Development file in the Drive stand-in.\n");
    fake->set_send_as(json::array({{{"sendAsEmail", "dev@example.com"},
                                    {"isPrimary", true},
                                    {"signature", "Dev User<br>Tallowmere development"}}}));
  }
  // One service plays both roles here, and the routes keep the fake alive after this function
  // returns.
  FakeGoogle::install(fake, *world.service, *world.service);
}

}  // namespace tallowmere::test
