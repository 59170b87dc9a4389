// Drive cards: create a folder, upload a file, replace a file's content,
// rename, move, or move to the trash, against the Google Drive API with the
// user's Google token. Planning the request is a pure step; sending it (with
// the parents look-up a move needs) and reading the reply follow.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http.h"
#include "backend/mod.h"
#include "cards/card.h"
#include "util/rng.h"

namespace tallowmere::cards {

// 25 MiB; a content of exactly this size is accepted.
inline constexpr std::size_t k_drive_content_limit = 26'214'400;

struct DriveRequest {
  backend::Method method = backend::Method::Post;
  std::string url;
  std::optional<std::string> content_type;
  std::optional<std::string> body;
};

// The request for an action ("create_folder", "update", "rename", "delete",
// "move", "save"), or the card's error text. `rng` draws the multipart
// boundary.
std::expected<DriveRequest, std::string> drive_operation(std::string_view action, const Json& payload,
                                                         Rng& rng = *system_rng());

// "contentBase64" without its white space, decoded; the error text when it
// is missing, not standard base64, or over the limit.
std::expected<std::string, std::string> decode_drive_content(const Json& payload);

// The effect of a Drive card: writes "fileId", "webViewLink" and
// "errorMessage" and answers applied or failed.
CardStatus apply_drive_card(BackendClient& client, Json& payload);

}  // namespace tallowmere::cards
