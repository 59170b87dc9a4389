// The user's writing voice, kept by the service in buckets (one per channel
// and category): rebuilding it from the user's own messages, and setting one
// named override in every bucket. Which overrides exist is between the UI
// and the service; this side only carries them.
#pragma once

#include <expected>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::catchup {

// {ok, built: [{channel, category, sampleCount}]} as the service answered;
// ok false is passed on like ok true.
std::expected<json::OrderedJson, backend::BackendError> rebuild_voice_profile(backend::BackendClient& client);

// Why an override was not even sent.
inline constexpr std::string_view k_override_key_empty = "override key is empty";

// Sends the override to each of the eight buckets in turn, (gmail, work)
// first and (slack, unknown) last. A bucket that fails does not stop the
// others; the first failure in that order is the result.
std::expected<void, backend::BackendError> set_voice_override(backend::BackendClient& client, std::string_view key,
                                                              bool value);

}  // namespace tallowmere::catchup
