// The feedback form's road to the service, and the two version texts that
// reports and diagnostics carry.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"

namespace tallowmere::backend {

enum class FeedbackKind : std::uint8_t { Bug, Feature, Question };

// "bug", "feature", "question"; matched exactly, lower case only.
std::optional<FeedbackKind> parse_feedback_kind(std::string_view text);
std::string_view feedback_kind_str(FeedbackKind kind);

// The application's version, fixed at build time ("0.1.89").
std::string app_version();
// "Linux {release}" with the kernel release uname reports (this platform's
// counterpart of the Windows version), or "Linux" when uname fails. Asked
// anew on every call.
std::string os_version();

// POST {contacts base}/v1/feedback with the access token, sent once. The
// body carries the app and OS versions and, when the ID token has one, the
// user's e-mail address.
std::expected<void, BackendError> submit_feedback(BackendClient& client, FeedbackKind kind, std::string_view title,
                                                  std::string_view message);

}  // namespace tallowmere::backend
