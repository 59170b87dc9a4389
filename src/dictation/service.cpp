/*
 * Sends dictation requests to the chat API and turns the replies into plain values. Each call
 * follows the same path: target finds the URL and ID token, a JSON body is built, post_once sends
 * it, and a strict reader checks the answer. A missing target, a failed request or an unreadable
 * body ends in an empty result rather than an error. The exception is a clean-up refused with
 * status 402, whose body is read for the reason. Reply records go through record_fields, which
 * accepts them as objects or as arrays.
 */
#include "dictation/service.h"

#include <array>

#include "backend/auth.h"
#include "backend/call.h"
#include "dictation/screen_context.h"
#include "util/text.h"

namespace tallowmere::dictation {

namespace {

using json::Json;

// A reply record read by key from an object or by position from an array
// (missing trailing elements count as missing keys, extra ones are a
// fault). Null stands for absent.
template <std::size_t N>
std::optional<std::array<const Json*, N>> record_fields(const Json& body, const std::array<std::string_view, N>& keys) {
  // Starts as all null pointers, so a field never found reads as absent. The others point into
  // body, which must outlive the result.
  std::array<const Json*, N> out{};
  if (body.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = body.find(std::string(keys[i]));
      if (it != body.end() && !it->is_null()) out[i] = &*it;
    }
    return out;
  }
  if (body.is_array()) {
    if (body.size() > N) return std::nullopt;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (!body[i].is_null()) out[i] = &body[i];
    }
    return out;
  }
  return std::nullopt;
}

// A string field: absent, or a string; anything else makes the body
// unreadable.
bool read_string(const Json* value, std::optional<std::string>& out) {
  // Absent is a success that leaves out untouched; callers rely on it still being empty.
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// One field of the wrong type discards the whole reply, including fields that were fine.
std::optional<CleanupReply> read_cleanup(std::string_view text) {
  auto body = json::parse_strict(text);
  if (!body) return std::nullopt;
  // The key order is also the position order for array replies and must match the names bound
  // below; changing one alone would swap fields.
  auto fields = record_fields<4>(*body, {"text", "taste_remaining", "filler_only", "app_kind"});
  if (!fields) return std::nullopt;
  const auto& [text_field, taste, filler, kind] = *fields;
  std::optional<std::string> cleaned;
  std::optional<std::string> app_kind;
  if (!read_string(text_field, cleaned) || !read_string(kind, app_kind)) return std::nullopt;
  CleanupReply reply;
  if (taste != nullptr) {
    // A negative or fractional number makes the reply unreadable rather than being converted.
    if (!taste->is_number_unsigned()) return std::nullopt;
    reply.taste_remaining = taste->get<std::uint64_t>();
  }
  bool filler_only = false;
  if (filler != nullptr) {
    if (!filler->is_boolean()) return std::nullopt;
    filler_only = filler->get<bool>();
  }
  // A blank text counts as filler even if the service didn't flag it, so {"text": "  "} gives an
  // empty text with filler_only set. The remaining allowance and app kind are still passed on.
  if (filler_only || !cleaned || trim_white_space(*cleaned).empty()) {
    reply.filler_only = true;
  } else {
    reply.text = std::move(*cleaned);
  }
  if (app_kind && !app_kind->empty()) reply.app_kind = std::move(app_kind);
  return reply;
}

// Reads the body of a 402. An unreadable body or an unknown code gives the same empty reply as any
// other failure.
CleanupReply read_allowance_refusal(const std::optional<std::string>& text) {
  if (!text) return {};
  auto body = json::parse_strict(*text);
  if (!body) return {};
  auto fields = record_fields<3>(*body, {"code", "renews_at", "resets_at"});
  if (!fields) return {};
  std::optional<std::string> code, renews_at, resets_at;
  if (!read_string((*fields)[0], code) || !read_string((*fields)[1], renews_at) ||
      !read_string((*fields)[2], resets_at)) {
    return {};
  }
  CleanupReply reply;
  // Each code keeps only its own date: resets_at here, renews_at below. An absent code equals
  // neither literal.
  if (code == "taste_depleted") {
    reply.code = code;
    reply.resets_at = std::move(resets_at);
  } else if (code == "plus_depleted") {
    reply.code = code;
    reply.renews_at = std::move(renews_at);
  }
  return reply;
}

void put_nonempty(Json& body, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) body[key] = *value;
}

// The URL and the ID token of a dictation call, or nothing to send.
struct Target {
  std::string url;
  std::string token;
};

// The URL is checked first, so a path that can't be joined costs no token lookup.
std::optional<Target> target(backend::BackendClient& client, std::string_view path) {
  auto url = backend::join_service_url(client.config.chat_api_base, path);
  if (!url) return std::nullopt;
  auto token = backend::call_bearer_token(client, backend::StoredTokens::id_token);
  if (!token) return std::nullopt;
  return Target{std::move(*url), std::move(*token)};
}

std::expected<backend::SuccessReply, backend::BackendError> post_once(backend::BackendClient& client,
                                                                     const Target& to, const Json& body) {
  // Sent once: a retried clean-up or correction could be counted twice
  // against the user's allowance.
  return backend::send_attempts(client, 1, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(backend::Method::Post, to.url), to.token),
                              body);
  });
}

}  // namespace

Json cleanup_body(const CleanupRequest& request) {
  Json body = Json::object();
  // Written even when empty, unlike the optional fields below.
  body["transcript"] = request.transcript;
  put_nonempty(body, "app_context", request.app_context);
  put_nonempty(body, "app_bundle_id", request.app_bundle_id);
  // The limits are applied here as well, so they hold for a request whose fields were not cut when
  // the context was captured.
  if (request.window_title) put_nonempty(body, "window_title", truncate_chars(*request.window_title, k_title_max_chars));
  if (request.screen_context) {
    put_nonempty(body, "screen_context", truncate_chars(*request.screen_context, k_screen_context_max_chars));
  }
  if (request.recipient_hint) {
    put_nonempty(body, "recipient_hint", truncate_chars(*request.recipient_hint, k_recipient_hint_max_chars));
  }
  put_nonempty(body, "context_before", request.context_before);
  put_nonempty(body, "context_after", request.context_after);
  // Any other mode is left out, and previous_text with it. In a revision an empty previous_text is
  // still sent.
  if (request.mode == "revise") {
    body["mode"] = "revise";
    if (request.previous_text) body["previous_text"] = *request.previous_text;
  }
  return body;
}

CleanupReply clean_dictation(backend::BackendClient& client, const CleanupRequest& request) {
  auto to = target(client, "/chat/dictation");
  if (!to) return {};
  auto reply = post_once(client, *to, cleanup_body(request));
  // An unreadable success body gives a default reply: empty text but filler_only false, which sets
  // it apart from a dictation that held only filler.
  if (reply) return read_cleanup(reply->body).value_or(CleanupReply{});
  const backend::BackendError& error = reply.error();
  if (error.kind == backend::BackendError::Kind::Http && error.status == 402) return read_allowance_refusal(error.body);
  return {};
}

json::OrderedJson to_json(const CleanupReply& reply) {
  json::OrderedJson out = json::OrderedJson::object();
  // The text key is there even when empty; a false filler_only is shown by leaving its key out.
  out["text"] = reply.text;
  if (reply.filler_only) out["fillerOnly"] = true;
  if (reply.app_kind) out["appKind"] = *reply.app_kind;
  if (reply.code) out["code"] = *reply.code;
  if (reply.renews_at) out["renewsAt"] = *reply.renews_at;
  if (reply.resets_at) out["resetsAt"] = *reply.resets_at;
  if (reply.taste_remaining) out["tasteRemaining"] = *reply.taste_remaining;
  return out;
}

Json correction_body(const Correction& correction) {
  Json body = Json::object();
  body["raw_transcript"] = correction.raw_transcript;
  body["inserted"] = correction.inserted;
  body["corrected"] = correction.corrected;
  // An empty kind is sent as "unknown", so the key never carries an empty string.
  body["app_kind"] = correction.app_kind.empty() ? std::string("unknown") : correction.app_kind;
  if (correction.recipient_hint) {
    // Trimmed before the cut, so outer blanks don't use up any of the 80 characters.
    const std::string_view hint = trim_white_space(*correction.recipient_hint);
    if (!hint.empty()) body["recipient_hint"] = truncate_chars(hint, k_recipient_hint_max_chars);
  }
  return body;
}

void post_dictation_correction(backend::BackendClient& client, const Correction& correction) {
  auto to = target(client, "/chat/dictation/correction");
  if (!to) return;
  (void)post_once(client, *to, correction_body(correction));
}

std::string dictation_upsell(backend::BackendClient& client, const std::string& transcript,
                             const std::optional<std::string>& app_context) {
  auto to = target(client, "/chat/dictation-upsell");
  if (!to) return {};
  Json body = Json::object();
  body["transcript"] = transcript;
  // An absent context is sent as an explicit null here, whereas cleanup_body leaves the key out.
  body["app_context"] = app_context ? Json(*app_context) : Json(nullptr);
  auto reply = post_once(client, *to, body);
  if (!reply) return {};
  auto parsed = json::parse_strict(reply->body);
  if (!parsed) return {};
  auto fields = record_fields<1>(*parsed, {"tip"});
  std::optional<std::string> tip;
  // fields is tested before it is dereferenced. A tip that isn't a string gives an empty answer,
  // as does a missing one below.
  if (!fields || !read_string((*fields)[0], tip)) return {};
  return tip.value_or("");
}

}  // namespace tallowmere::dictation
