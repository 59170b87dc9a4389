/*
 * Serves mail suppressions, mail threads and writing profile overrides from memory, with one mutex
 * over all three. install puts a bearer check in front of each serve_ method, and the methods that
 * read a body validate it before they lock. Suppressions come from put_suppression or from a
 * create request, and listing, deduplication and deletion all work on that same list. Threads are
 * stored only by put_thread, while overrides are written only by the profile route and read back
 * through overrides(). The rewrite and build routes keep no state.
 */
#include "support/routes_catchup.h"

#include <algorithm>
#include <cctype>

namespace tallowmere::test {
namespace {

using nlohmann::json;

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
Reply bad_request(std::string what) { return Reply::json(400, {{"error", std::move(what)}}); }

// Tests for an object itself, so callers can pass whatever the body parsed to; an array or null
// simply gives false.
bool has_string(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string();
}

std::string lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; last_raw_segment relies on the -1
// to recognise a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The last segment of the raw target, percent-decoded: the decoded path has
// already turned an encoded "/" into a separator.
std::string last_raw_segment(const std::string& target) {
  // Without a "?" find gives npos and substr keeps the whole target.
  std::string path = target.substr(0, target.find('?'));
  std::string raw = path.substr(path.rfind('/') + 1);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must exist and be valid, otherwise the "%" is copied as it stands. So "a%2Fb"
    // becomes "a/b", while "50%" and "%zz" stay unchanged.
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      // Skips the two digits; the loop's own increment then steps over the "%".
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

constexpr const char* k_channels[] = {"gmail", "slack"};
// "unknown" is an accepted category here, not the mark of a failed lookup.
constexpr const char* k_categories[] = {"work", "personal", "family", "unknown"};

}  // namespace

void FakeCatchup::install(const std::shared_ptr<FakeCatchup>& fake, FakeService& service) {
  // Each handler holds its own copy of the shared_ptr, so the fake lives as long as the routes do.
  auto guarded = [fake](Reply (FakeCatchup::*route)(const RecordedRequest&)) {
    return [fake, route](const RecordedRequest& r) { return r.bearer() ? ((*fake).*route)(r) : unauthorized(); };
  };
  service.on("GET", "/chat/catchup/suppressions", guarded(&FakeCatchup::serve_list));
  service.on("POST", "/chat/catchup/suppressions", guarded(&FakeCatchup::serve_create));
  // A wildcard, because an id with an encoded "/" spans several segments once the path is decoded.
  // serve_delete takes the id from the raw target instead.
  service.on("DELETE", "/chat/catchup/suppressions/*", guarded(&FakeCatchup::serve_delete));
  service.on("POST", "/chat/catchup/rewrite", guarded(&FakeCatchup::serve_rewrite));
  // Both mail routes share one method, which tells the provider from the path.
  service.on("POST", "/v1/tools/gmail_get_thread", guarded(&FakeCatchup::serve_thread));
  service.on("POST", "/v1/tools/outlook_get_thread", guarded(&FakeCatchup::serve_thread));
  service.on("POST", "/v1/voice/build", guarded(&FakeCatchup::serve_build));
  service.on("POST", "/v1/voice/profile", guarded(&FakeCatchup::serve_profile));
}

// Appends without looking for the same address; only serve_create deduplicates.
void FakeCatchup::put_suppression(json suppression) {
  std::lock_guard lock(mutex_);
  suppressions_.push_back(std::move(suppression));
}

std::vector<json> FakeCatchup::suppressions() const {
  std::lock_guard lock(mutex_);
  return suppressions_;
}

void FakeCatchup::put_thread(const std::string& provider, const std::string& thread_id, json thread) {
  std::lock_guard lock(mutex_);
  threads_[{provider, thread_id}] = std::move(thread);
}

std::map<std::string, json> FakeCatchup::overrides() const {
  std::lock_guard lock(mutex_);
  return overrides_;
}

Reply FakeCatchup::serve_list(const RecordedRequest&) {
  std::lock_guard lock(mutex_);
  return Reply::json(200, {{"suppressions", suppressions_}});
}

Reply FakeCatchup::serve_create(const RecordedRequest& r) {
  const json body = r.json();
  if (!has_string(body, "sender_email") || body["sender_email"].get<std::string>().empty()) {
    return bad_request("sender_email required");
  }
  const std::string email = body["sender_email"];
  std::lock_guard lock(mutex_);
  // Both sides are lowered for the comparison only; a new record keeps the address as it was
  // written. On a match the older record is returned unchanged, and the name and subject of the
  // new request are dropped.
  auto same = std::find_if(suppressions_.begin(), suppressions_.end(),
                           [&](const json& s) { return lower(s.value("sender_email", "")) == lower(email); });
  if (same != suppressions_.end()) return Reply::json(200, {{"suppression", *same}, {"deduped", true}});
  // The domain is what follows the first "@": "a@b" gives "b", and text without an "@" gives null.
  const auto at = email.find('@');
  // Ids count up from "sup-1" and are not reused after a delete. The label falls back to the
  // address when no sender_name is sent.
  json created = {{"id", "sup-" + std::to_string(next_id_++)},
                  {"sender_email", email},
                  {"domain", at == std::string::npos ? json(nullptr) : json(email.substr(at + 1))},
                  {"label", body.value("sender_name", email)},
                  {"rule_text", body.contains("subject") ? json("Subject: " + body["subject"].get<std::string>())
                                                         : json(nullptr)},
                  {"created_at", "2026-12-01T10:00:00Z"}};
  suppressions_.push_back(created);
  return Reply::json(200, {{"suppression", created}, {"deduped", false}});
}

Reply FakeCatchup::serve_delete(const RecordedRequest& r) {
  const std::string id = last_raw_segment(r.target);
  std::lock_guard lock(mutex_);
  auto it = std::find_if(suppressions_.begin(), suppressions_.end(),
                         [&](const json& s) { return s.value("id", "") == id; });
  if (it == suppressions_.end()) return Reply::json(404, {{"error", "unknown suppression"}});
  suppressions_.erase(it);
  return Reply::json(200, {{"ok", true}});
}

Reply FakeCatchup::serve_rewrite(const RecordedRequest& r) {
  const json body = r.json();
  if (!has_string(body, "draft") || !has_string(body, "instruction")) return bad_request("draft and instruction required");
  // Plainly marked, so that nobody takes the fake's text for a real rewrite.
  return Reply::json(200, {{"draft", "[rewritten] " + body["draft"].get<std::string>()}});
}

Reply FakeCatchup::serve_thread(const RecordedRequest& r) {
  const json body = r.json();
  if (!has_string(body, "thread_id")) return bad_request("thread_id required");
  // Cuts out the text between the last "/" and "_get_thread". In "/v1/tools/gmail_get_thread"
  // these start at 9 and 15, so 15 - 9 - 1 = 5 characters from position 10 give "gmail".
  // put_thread must have used the same provider name for the lookup to succeed.
  const std::string provider = r.path.substr(r.path.rfind('/') + 1, r.path.rfind("_get_thread") - r.path.rfind('/') - 1);
  std::lock_guard lock(mutex_);
  auto it = threads_.find({provider, body["thread_id"].get<std::string>()});
  if (it == threads_.end()) return Reply::json(404, {{"error", "thread not found"}});
  return Reply::json(200, it->second);
}

// The result is fixed: one "work" entry for each known channel, whatever the request holds.
Reply FakeCatchup::serve_build(const RecordedRequest&) {
  json built = json::array();
  for (const char* channel : k_channels) {
    built.push_back({{"channel", channel}, {"category", "work"}, {"sampleCount", 12}});
  }
  return Reply::json(200, {{"ok", true}, {"built", built}});
}

Reply FakeCatchup::serve_profile(const RecordedRequest& r) {
  const json body = r.json();
  if (!has_string(body, "channel") || !has_string(body, "category") || body.value("action", "") != "set_overrides" ||
      !body.contains("overrides") || !body["overrides"].is_object()) {
    return bad_request("channel, category and overrides required");
  }
  const std::string channel = body["channel"];
  const std::string category = body["category"];
  // Both names must be known before the map is touched, because operator[] below would otherwise
  // create a bucket for a misspelt one.
  const bool known = std::find(std::begin(k_channels), std::end(k_channels), channel) != std::end(k_channels) &&
                     std::find(std::begin(k_categories), std::end(k_categories), category) != std::end(k_categories);
  if (!known) return bad_request("unknown bucket");
  std::lock_guard lock(mutex_);
  auto& bucket = overrides_[channel + "/" + category];
  // A bucket seen for the first time is null, so it is made an object before the merge.
  if (!bucket.is_object()) bucket = json::object();
  // Merges by top-level key, so overrides from earlier calls to a bucket such as "gmail/work" stay
  // unless they are named again.
  bucket.update(body["overrides"]);
  return Reply::json(200, {{"ok", true}});
}

void install_catchup_routes(RouteWorld& world) {
  // Only the routes own this fake; a test that needs put_thread or overrides() installs one of its
  // own.
  FakeCatchup::install(std::make_shared<FakeCatchup>(), *world.service);
}

}  // namespace tallowmere::test
