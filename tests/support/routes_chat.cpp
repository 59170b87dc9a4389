/*
 * Fakes both halves of a conversation: the stored history and the assistant that answers.
 * FakeChatApi keeps sessions and messages and serves them below "/chat/sessions".
 * FakeAssistantHost reports an instance as asleep or running and streams scripted or echoed
 * completions. EchoAssistant streams an echo of the last user message word by word and hands the
 * full text to FakeChatApi through file_later, where it waits until its due time and is stored by
 * the next authorized request for sessions. install_chat_routes connects FakeChatApi and
 * EchoAssistant; FakeAssistantHost is installed on its own.
 */
#include "support/routes_chat.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "support/routes_account.h"

namespace tallowmere::test {
namespace {

using nlohmann::json;

Reply bad_request(std::string what) { return Reply::json(400, {{"error", std::move(what)}}); }

// Replaces the record with the same "id" in place, so its position in the list survives, or
// appends a new one. Each record must have an "id", since the lookup reads that key from all of
// them.
void upsert(std::vector<json>& list, json record) {
  auto it = std::find_if(list.begin(), list.end(), [&](const json& r) { return r["id"] == record["id"]; });
  if (it == list.end()) list.push_back(std::move(record));
  else *it = std::move(record);
}

}  // namespace

void FakeChatApi::install(FakeService& service) {
  // The handler holds a bare this, so the fake must outlive the service's use of the route.
  // install_chat_routes registers a handler that shares ownership instead.
  service.on("*", "/chat/*", [this](const RecordedRequest& r) { return serve(r); });
}

void FakeChatApi::put_session(json session) {
  std::lock_guard lock(mutex_);
  upsert(sessions_, std::move(session));
}

void FakeChatApi::put_message(json message) {
  std::lock_guard lock(mutex_);
  upsert(messages_, std::move(message));
}

std::vector<json> FakeChatApi::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<json> FakeChatApi::messages(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& m : messages_) {
    if (m.value("session_id", "") == session_id) out.push_back(m);
  }
  // Those due by now, as the next listing would show them.
  const auto now = std::chrono::system_clock::now();
  // This method is const and cannot file pending messages, so it reads the due ones where they
  // are. A test thus sees a reply that is due without making a request first.
  for (const auto& [due, m] : pending_) {
    if (due <= now && m.value("session_id", "") == session_id) out.push_back(m);
  }
  return out;
}

Reply FakeChatApi::serve(const RecordedRequest& r) {
  if (!r.bearer()) return Reply::json(401, {{"error", "unauthorized"}});
  // The decoded path cannot be split at "/" (ids may hold one), so the
  // segments come from the target as sent.
  std::string target = r.target.substr(0, r.target.find('?'));
  std::vector<std::string> parts;
  // Starts at 1 to skip the leading "/". "/chat/sessions/a%2Fb/messages" gives "chat", "sessions",
  // "a%2Fb" and "messages", so the encoded slash does not split the id. A trailing "/" adds an
  // empty last part, which makes "/chat/sessions/" three parts and not the session list.
  for (std::size_t start = 1; start <= target.size();) {
    auto slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    parts.push_back(target.substr(start, slash - start));
    start = slash + 1;
  }
  // Decodes one segment by passing it to parse_form as the value of a throwaway key; no result
  // counts as an empty id.
  auto decode = [](const std::string& s) {
    auto params = parse_form("v=" + s);
    return params.empty() ? std::string() : params.begin()->second;
  };
  if (parts.size() < 2 || parts[0] != "chat" || parts[1] != "sessions") return Reply::empty(404);

  std::lock_guard lock(mutex_);
  // Runs before the request is dispatched, so listings and deletes already see the replies that
  // have come due. It needs the lock taken just above.
  file_due_locked();
  if (parts.size() == 2) {
    if (r.method == "GET") {
      json list = json::array();
      for (const auto& s : sessions_) list.push_back(s);
      return Reply::json(200, {{"sessions", list}});
    }
    if (r.method == "POST") {
      auto body = r.json();
      if (!body.is_object() || !body.contains("id")) return bad_request("thread needs an id");
      upsert(sessions_, body);
      return Reply::json(200, body);
    }
    return Reply::empty(405);
  }
  const std::string session = decode(parts[2]);
  // Deletes the session record only; its messages stay in messages_. An unchanged size means that
  // no session had the id, which gives the 404.
  if (parts.size() == 3 && r.method == "DELETE") {
    auto before = sessions_.size();
    std::erase_if(sessions_, [&](const json& s) { return s["id"] == session; });
    return Reply::empty(before == sessions_.size() ? 404 : 204);
  }
  if (parts.size() >= 4 && parts[3] == "messages") {
    if (parts.size() == 4 && r.method == "GET") {
      json page = {{"messages", json::array()}, {"deleted_ids", json::array()}};
      for (const auto& m : messages_) {
        if (m.value("session_id", "") == session) page["messages"].push_back(m);
      }
      for (const auto& [s, id] : deleted_) {
        if (s == session) page["deleted_ids"].push_back(id);
      }
      return Reply::json(200, page);
    }
    if (parts.size() == 4 && r.method == "POST") {
      auto body = r.json();
      if (!body.is_object() || !body.contains("id")) return bad_request("message needs an id");
      // The session in the path wins over one named in the body, so a message is always filed
      // under the address it was posted to.
      body["session_id"] = session;
      upsert(messages_, body);
      return Reply::json(201, body);
    }
    if (parts.size() == 5 && r.method == "DELETE") {
      const std::string id = decode(parts[4]);
      std::erase_if(messages_, [&](const json& m) { return m["id"] == id; });
      // Recorded even when no message had this id, and answered 204 either way. Later listings of
      // the session report it under "deleted_ids".
      deleted_.emplace_back(session, id);
      return Reply::empty(204);
    }
  }
  return Reply::empty(404);
}

// Holds the message back until due. Even one that is already due is stored only when the next
// request runs file_due_locked.
void FakeChatApi::file_later(json message, std::chrono::system_clock::time_point due) {
  std::lock_guard lock(mutex_);
  pending_.emplace_back(due, std::move(message));
}

// The caller must hold mutex_, as this changes both pending_ and messages_ without locking.
void FakeChatApi::file_due_locked() {
  const auto now = std::chrono::system_clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first <= now) {
      upsert(messages_, std::move(it->second));
      // erase returns the next element, so only the other branch advances the iterator.
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Uses two services: one tells where the assistant runs, the other is the assistant. Only a
// pointer to host is kept, and the handlers hold a bare this, so both objects must outlive the
// routes.
void FakeAssistantHost::install(FakeService& api, FakeService& host) {
  host_ = &host;
  api.on("GET", "/instance/me", [this](const RecordedRequest& r) { return instance(r); });
  host.on("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return completion(r); });
}

// Also restarts the count. After sleep_until_probes(3) the first two wake probes are answered
// "asleep" and the third "running"; with 0 the instance runs at once.
void FakeAssistantHost::sleep_until_probes(int wake_after_probes) {
  std::lock_guard lock(mutex_);
  wake_after_probes_ = wake_after_probes;
  probes_ = 0;
}

// Scripts queue up and each completion uses one, oldest first. When none is left, completions go
// back to echoing.
void FakeAssistantHost::script_reply(std::string events, std::vector<std::size_t> cuts) {
  std::lock_guard lock(mutex_);
  scripted_.emplace_back(std::move(events), std::move(cuts));
}

// Builds a complete event stream: one "data:" event per delta, each closed by a blank line, then a
// usage event with no choices and the [DONE] marker. The completion tokens are simply the number
// of deltas, so {"a", "b"} reports 2.
std::string FakeAssistantHost::reply_events(const std::vector<std::string>& deltas) {
  std::string out;
  for (const auto& d : deltas) {
    out += "data: " + json{{"choices", {{{"delta", {{"content", d}}}}}}}.dump() + "\n\n";
  }
  out += "data: " + json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", deltas.size()}}}}.dump() +
         "\n\ndata: [DONE]\n\n";
  return out;
}

Reply FakeAssistantHost::instance(const RecordedRequest& r) {
  if (!r.bearer()) return Reply::json(401, {{"error", "unauthorized"}});
  std::lock_guard lock(mutex_);
  // Only requests with wake=1 count as probes; a plain status request leaves the instance as it
  // is.
  if (r.query_param("wake") == "1") ++probes_;
  const bool running = probes_ >= wake_after_probes_;
  json body = {{"customerId", "cus-1"}, {"status", running ? "running" : "asleep"}};
  // The address is given only once the instance runs, so a client cannot learn it from an "asleep"
  // reply.
  if (running && host_ != nullptr) body["connectionHost"] = host_->host_and_port();
  return Reply::json(200, body);
}

Reply FakeAssistantHost::completion(const RecordedRequest& r) {
  if (!r.bearer()) return Reply::json(401, {{"error", "unauthorized"}});
  std::pair<std::string, std::vector<std::size_t>> next;
  {
    // The lock covers just the taking of the script; the reply is built after it is released.
    std::lock_guard lock(mutex_);
    if (!scripted_.empty()) {
      next = std::move(scripted_.front());
      scripted_.erase(scripted_.begin());
    }
  }
  // Empty text means that nothing was scripted, or that the script itself was empty; both give the
  // echo.
  if (next.first.empty()) {
    std::string last = "nothing";
    auto body = r.json();
    if (body.contains("messages")) {
      for (const auto& m : body["messages"]) {
        // Keeps overwriting, so the last user message with string content wins; without one the
        // echo says "nothing".
        if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) last = m["content"];
      }
    }
    next.first = reply_events({"You said: ", last});
  }
  return Reply::stream(split_body(next.first, next.second));
}

namespace {

// "2026-01-02T03:04:05.678Z", the chat API's form of an instant.
std::string iso_millis(std::chrono::system_clock::time_point at) {
  // Counts whole milliseconds first and splits them after: 1500 becomes second 1 and ".500". This
  // expects an instant from 1970 on.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  // Gives UTC, as the closing "Z" promises, and writes to a local tm instead of the static buffer
  // gmtime shares. The year counts from 1900 and the month from 0, hence the additions below.
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis % 1000);
}

}  // namespace

std::string EchoAssistant::reply_text(const json& messages) {
  std::string last;
  std::size_t count = 0;
  if (messages.is_array()) {
    for (const auto& m : messages) {
      // System messages are left out of the count, all other roles are in it: system, user,
      // assistant, user counts as 3.
      if (!m.is_object() || m.value("role", "") == "system") continue;
      ++count;
      // A user message whose content is not a string is counted but not echoed.
      if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
        last = m["content"].get<std::string>();
      }
    }
  }
  if (last.empty()) last = "(nothing)";
  // Plainly labelled, so that nobody takes the development service's echo
  // for the assistant; the count shows whether the history came along.
  return fmt::format(
      "*Development assistant: an echo from the local development service, not Kelu.*\n\n"
      "You said: **{}**\n\n"
      "This conversation holds {} message{} so far. Each word of this reply arrives on its own, "
      "the way a real reply streams in.",
      last, count, count == 1 ? "" : "s");
}

std::vector<Chunk> EchoAssistant::reply_stream(std::string_view text, std::chrono::milliseconds word_delay) {
  auto event = [](const json& data) {
    // The dump is compact because the JSON has to fit on one "data:" line. Invalid UTF-8 is
    // replaced, where the default handler would throw.
    return "data: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
  };
  std::vector<Chunk> chunks;
  std::size_t words = 0;
  // Splits without losing a character: "Hi  you\nok" gives "Hi  ", "you\n" and "ok", so the joined
  // deltas equal the text. An empty text gives only the closing chunk.
  for (std::size_t start = 0; start < text.size();) {
    // A word with the white space that follows it.
    std::size_t end = text.find_first_of(" \n", start);
    if (end != std::string_view::npos) end = text.find_first_not_of(" \n", end);
    if (end == std::string_view::npos) end = text.size();
    const std::string word(text.substr(start, end - start));
    chunks.push_back({event({{"choices", {{{"index", 0}, {"delta", {{"content", word}}}}}}}), word_delay});
    ++words;
    start = end;
  }
  // Usage and [DONE] share one chunk without a delay, so they follow the last word directly.
  // EchoAssistant::install relies on this when it works out the due time.
  chunks.push_back({event({{"choices", json::array()},
                           {"usage", {{"prompt_tokens", 10}, {"completion_tokens", words}}}}) +
                    "data: [DONE]\n\n"});
  return chunks;
}

void EchoAssistant::install(FakeService& service, std::shared_ptr<AccountRoutes> account,
                            std::shared_ptr<FakeChatApi> chat, std::chrono::milliseconds word_delay) {
  // Shared by all requests to the route, and atomic so that concurrent ones still draw different
  // numbers.
  auto replies = std::make_shared<std::atomic<int>>(0);
  service.on("POST", "/v1/chat/completions", [account, chat, word_delay, replies](const RecordedRequest& r) {
    // Three outcomes: no value means not signed in (401), false means the assistant is not running
    // (503), and true goes on to the reply.
    auto running = account->assistant_running(r);
    if (!running) return Reply::json(401, {{"error", "unauthorized"}});
    if (!*running) return Reply::json(503, {{"error", "assistant host is not running"}});
    const json body = r.json();
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
      return Reply::json(400, {{"error", "expected messages"}});
    }
    const std::string text = reply_text(body["messages"]);
    auto chunks = reply_stream(text, word_delay);
    // Without a session key the reply is streamed all the same, but never reaches the chat
    // history.
    if (auto session = r.header("x-openclaw-session-key"); session && !session->empty()) {
      // Filed once every word has been sent: the last piece has no delay.
      const auto due = std::chrono::system_clock::now() + word_delay * static_cast<int>(chunks.size() - 1);
      // The number at the end keeps ids apart when two replies are due in the same millisecond;
      // with equal ids the upsert would replace the first by the second.
      chat->file_later({{"id", fmt::format("echo-{}-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             due.time_since_epoch()).count(), ++*replies)},
                        {"session_id", *session},
                        {"role", "assistant"},
                        {"kind", "text"},
                        {"body_plaintext", text},
                        {"status", "sent"},
                        {"attachment_ids", json::array()},
                        {"created_at", iso_millis(due)}},
                       due);
    }
    return Reply::stream(std::move(chunks));
  });
}

void install_chat_routes(RouteWorld& world) {
  auto api = std::make_shared<FakeChatApi>();
  // The world and the handlers share this object, so a test can inspect through world.chat what
  // the routes store.
  world.chat = api;
  world.service->on("*", "/chat/*", [api](const RecordedRequest& r) { return api->serve(r); });
  // Without an account there is nothing to ask whether the assistant runs, so no completion route
  // is added.
  if (world.account) {
    // The delay makes the streaming visible in development. With 0 the whole reply is due at once,
    // so tests need not wait for it to be filed.
    EchoAssistant::install(*world.service, world.account, api,
                           world.development ? std::chrono::milliseconds{80} : std::chrono::milliseconds{0});
  }
}

}  // namespace tallowmere::test
