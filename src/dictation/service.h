// The dictation's three service calls on the chat API base: the clean-up of
// a transcript, the report of a user's correction, and the tip shown after
// a dictation. Each is sent once and never fails the caller: without the
// service the answer is simply empty, so the raw transcript the page holds
// is what gets inserted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::dictation {

struct CleanupRequest {
  std::string transcript;
  std::optional<std::string> app_context;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::string> screen_context;
  std::optional<std::string> recipient_hint;
  std::optional<std::string> context_before;
  std::optional<std::string> context_after;
  std::optional<std::string> mode;
  std::optional<std::string> previous_text;
};

// The reply of clean_dictation; every field but text absent unless known.
struct CleanupReply {
  std::string text;
  bool filler_only = false;
  std::optional<std::string> app_kind;
  std::optional<std::string> code;
  std::optional<std::string> renews_at;
  std::optional<std::string> resets_at;
  std::optional<std::uint64_t> taste_remaining;
  bool operator==(const CleanupReply&) const = default;
};

// The request body: the title, screen text and addressee cut to 160, 2500
// and 80 characters; empty optional values left out.
json::Json cleanup_body(const CleanupRequest& request);
CleanupReply clean_dictation(backend::BackendClient& client, const CleanupRequest& request);
// {"text", "fillerOnly"?, "appKind"?, "code"?, "renewsAt"?, "resetsAt"?, "tasteRemaining"?}
json::OrderedJson to_json(const CleanupReply& reply);

struct Correction {
  std::string raw_transcript;
  std::string inserted;
  std::string corrected;
  std::string app_kind;
  std::optional<std::string> recipient_hint;
};

json::Json correction_body(const Correction& correction);
// Sends the correction; whatever the service answers is ignored.
void post_dictation_correction(backend::BackendClient& client, const Correction& correction);

// The service's tip for the transcript, or empty.
std::string dictation_upsell(backend::BackendClient& client, const std::string& transcript,
                             const std::optional<std::string>& app_context);

}  // namespace tallowmere::dictation
