/*
 * Plays the assistant host's side of a browser hand-off in memory: the test opens hand-offs and
 * pushes frames, while the route handlers serve them and record the input sent back. One mutex
 * guards all state. Pushing a frame, ending a hand-off from either side and shutting down each
 * signal one condition variable, on which frame polls sleep. The handlers share ownership of the
 * fake, so it lives as long as they do. Approval requests are kept apart and are not tied to a
 * hand-off.
 */
#include "support/routes_handoff.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace tallowmere::test {
namespace {

using nlohmann::json;

constexpr const char* k_prefix = "/v1/browser-handoff/";
constexpr std::chrono::milliseconds k_longest_wait{3000};

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
Reply gone() { return Reply::json(404, {{"error", "no such hand-off"}}); }

// Printable ASCII stays; everything else (and "%" itself) is escaped.
std::string percent_encode(std::string_view text) {
  std::string out;
  // Unsigned, so that a byte such as 0xC3 compares and prints as 195 (%C3), not as a negative
  // number. "a b%" becomes "a%20b%25".
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

FakeHandoffHost::~FakeHandoffHost() { shut_down(); }

std::string FakeHandoffHost::jpeg_like(std::string_view tag, std::size_t size) {
  // The explicit length of 11 is needed because the marker contains zero bytes, at which a plain C
  // string would stop.
  std::string bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
  bytes += tag;
  // Every byte value, so that a body read as text would not come through.
  for (std::size_t i = 0; bytes.size() + 2 < size; ++i) bytes.push_back(static_cast<char>(i & 0xFF));
  // The filler stops two bytes short to leave room for this: size 64 with a one-byte tag is 11 + 1
  // + 50 + 2. A tag too long for `size` is kept whole and makes the result longer.
  bytes += std::string("\xFF\xD9", 2);
  return bytes;
}

void FakeHandoffHost::open(const std::string& id, std::string kind, std::string site) {
  std::lock_guard lock(mutex_);
  // A known id starts afresh, losing its frames, inputs and ended flag. No poll needs waking,
  // since one for an unknown id does not wait.
  handoffs_[id] = Handoff{std::move(kind), std::move(site)};
}

void FakeHandoffHost::push_frame(const std::string& id, Frame frame) {
  {
    std::lock_guard lock(mutex_);
    // An id that was never opened is created here with an empty kind and site. A frame pushed
    // after the end is stored but not served.
    handoffs_[id].frames.push_back(std::move(frame));
  }
  // Polls for different ids share the condition variable, so all are woken and each checks its own
  // hand-off.
  changed_.notify_all();
}

void FakeHandoffHost::end(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    handoffs_[id].ended = true;
  }
  changed_.notify_all();
}

void FakeHandoffHost::set_password_focus(const std::string& id, bool focused) {
  std::lock_guard lock(mutex_);
  handoffs_[id].password_focus = focused;
}

bool FakeHandoffHost::ended(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = handoffs_.find(id);
  return it != handoffs_.end() && it->second.ended;
}

std::vector<json> FakeHandoffHost::inputs(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = handoffs_.find(id);
  return it == handoffs_.end() ? std::vector<json>{} : it->second.inputs;
}

std::vector<json> FakeHandoffHost::approvals() const {
  std::lock_guard lock(mutex_);
  return approvals_;
}

std::vector<std::string> FakeHandoffHost::minted() const {
  std::lock_guard lock(mutex_);
  return minted_;
}

void FakeHandoffHost::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  changed_.notify_all();
}

Reply FakeHandoffHost::frame(const RecordedRequest& r) {
  const std::string id = r.path_param("id").value_or("");
  std::uint64_t since = 0;
  long wait_ms = 0;
  try {
    since = std::stoull(r.query_param("since").value_or("0"));
    wait_ms = std::stol(r.query_param("wait").value_or("0"));
  } catch (...) {
    return Reply::json(400, {{"error", "bad since or wait"}});
  }
  const auto wait = std::clamp(std::chrono::milliseconds(wait_ms), std::chrono::milliseconds{0}, k_longest_wait);

  std::unique_lock lock(mutex_);
  const Frame* found = nullptr;
  // Runs under the lock, before waiting and after each wake-up. A missing or ended hand-off and a
  // shutdown also stop the wait, leaving `found` null. Frames are tried in the order pushed: with
  // 1, 2 and 3 stored and since=1, frame 2 is chosen, not the newest.
  auto ready = [&] {
    auto it = handoffs_.find(id);
    if (it == handoffs_.end() || it->second.ended || shut_down_) return true;
    for (const auto& f : it->second.frames) {
      if (f.seq > since) {
        found = &f;
        return true;
      }
    }
    return false;
  };
  changed_.wait_for(lock, wait, ready);
  // Looked up again because waiting releases the mutex and the hand-off may have ended meanwhile.
  // From the last check in `ready` to the return the mutex stays held, so `found`, which points
  // into the frames vector, remains valid.
  auto it = handoffs_.find(id);
  if (it == handoffs_.end() || it->second.ended) return gone();
  // Reached on a timeout and also after shut_down(), which gives 204 even if a matching frame is
  // stored.
  if (found == nullptr) return Reply::empty(204);
  Reply reply = Reply::text(200, found->bytes, "image/jpeg");
  reply.with_header("x-handoff-seq", std::to_string(found->seq))
      .with_header("x-handoff-width", std::to_string(found->width))
      .with_header("x-handoff-height", std::to_string(found->height));
  if (!found->url.empty()) reply.with_header("x-handoff-url", percent_encode(found->url));
  return reply;
}

void FakeHandoffHost::install(const std::shared_ptr<FakeHandoffHost>& fake, FakeService& api, FakeService& host) {
  const std::string base = std::string(k_prefix) + "{id}";
  host.on("GET", base + "/check", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    std::lock_guard lock(fake->mutex_);
    auto it = fake->handoffs_.find(r.path_param("id").value_or(""));
    if (it == fake->handoffs_.end() || it->second.ended) return gone();
    return Reply::json(200, {{"pending", true}, {"kind", it->second.kind}});
  });
  host.on("GET", base, [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    const std::string id = r.path_param("id").value_or("");
    std::lock_guard lock(fake->mutex_);
    auto it = fake->handoffs_.find(id);
    if (it == fake->handoffs_.end() || it->second.ended) return gone();
    const auto& h = it->second;
    return Reply::json(200, {{"id", id},
                             {"kind", h.kind},
                             {"site", h.site},
                             {"state", "active"},
                             {"lastSeq", h.frames.empty() ? 0 : h.frames.back().seq},
                             {"inputs", h.inputs.size()}});
  });
  host.on("GET", base + "/frame", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    // No lock here: frame() takes the mutex itself, and a std::mutex must not be locked twice by
    // one thread.
    return fake->frame(r);
  });
  host.on("POST", base + "/input", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    const json body = r.json();
    if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) {
      return Reply::json(400, {{"error", "events required"}});
    }
    std::lock_guard lock(fake->mutex_);
    auto it = fake->handoffs_.find(r.path_param("id").value_or(""));
    if (it == fake->handoffs_.end() || it->second.ended) return gone();
    // Counts the events sent, refused ones included: three events, one of them text under password
    // focus, give accepted 3 while two are recorded.
    json reply = {{"ok", true}, {"accepted", body["events"].size()}};
    for (const auto& event : body["events"]) {
      // Typing into a password field is refused: the login belongs in
      // the vault, not in the remote page's keystrokes.
      if (it->second.password_focus && event.is_object() && event.value("t", "") == "text") {
        reply["blocked"] = "password_field";
        continue;
      }
      it->second.inputs.push_back(event);
    }
    return Reply::json(200, reply);
  });
  host.on("POST", base + "/end", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    {
      std::lock_guard lock(fake->mutex_);
      auto it = fake->handoffs_.find(r.path_param("id").value_or(""));
      if (it == fake->handoffs_.end() || it->second.ended) return gone();
      it->second.ended = true;
    }
    fake->changed_.notify_all();
    return Reply::json(200, {{"ok", true}});
  });
  api.on("POST", "/chat/approvals/money-action", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    const json body = r.json();
    if (!body.is_object() || !body.contains("host") || !body["host"].is_string() || !body.contains("label") ||
        !body["label"].is_string()) {
      return Reply::json(400, {{"error", "host and label required"}});
    }
    std::lock_guard lock(fake->mutex_);
    // Body and token are appended under one lock, so entries at the same index belong together. A
    // first request for shop.example gets "appr-0001-shop.example".
    fake->approvals_.push_back(body);
    std::string token = fmt::format("appr-{:04}-{}", fake->minted_.size() + 1, body["host"].get<std::string>());
    fake->minted_.push_back(token);
    return Reply::json(200, {{"ok", true}, {"token", token}});
  });
}

void install_handoff_routes(RouteWorld& world) {
  FakeHandoffHost::install(std::make_shared<FakeHandoffHost>(), *world.service, *world.service);
}

}  // namespace tallowmere::test
