/*
 * Turns a Drive card's payload into one HTTP request, sends it and writes the result back into the
 * payload. apply_drive_card checks the action, gets a token, has drive_operation build a
 * DriveRequest, then adds the bearer token and sends it. Content for "update" and "save" goes
 * through decode_drive_content, which checks and measures the base64 text in one walk and decodes
 * it in a second. A "move" makes a look-up first, because the current parents are read from Drive,
 * not from the card. A problem found while planning comes back as error text, so the card fails
 * before its effect is sent.
 */
#include "cards/drive_ops.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "backend/google.h"
#include "backend/provider_token.h"
#include "cards/calendar_event.h"
#include "cards/executor.h"
#include "util/text.h"
#include "util/url.h"
#include "util/uuid.h"

namespace tallowmere::cards {
namespace {

using backend::Method;

// Every planned request asks for these fields in its reply; apply_drive_card reads back "id" and
// "webViewLink", so those two must stay in the list.
constexpr std::string_view k_fields = "id,name,mimeType,webViewLink,size,parents";
constexpr std::string_view k_folder_type = "application/vnd.google-apps.folder";
constexpr std::string_view k_document_type = "application/vnd.google-apps.document";
constexpr std::string_view k_default_mime = "application/octet-stream";
constexpr std::size_t k_error_excerpt_chars = 256;
constexpr std::size_t k_mib = 1'048'576;

// Must name the same actions as the branches of drive_operation. An action missing here is refused
// by apply_drive_card before a token is fetched, even if drive_operation could plan it.
constexpr std::string_view k_actions[] = {"create_folder", "update", "rename", "delete", "move", "save"};

// File ids come from the card and are placed inside a URL path, so they are encoded as a single
// segment first.
std::string encoded(std::string_view id) { return percent_encode_segment(id); }

// Tests the trimmed text, while drive_operation sends the untrimmed one: a filename " a " passes
// and keeps its spaces, "   " counts as missing.
bool blank(const Json& payload, std::string_view key) { return payload_trimmed(payload, key).empty(); }

// Used for the upload's Content-Type, so a card without a "mimeType" is still sent with a valid,
// generic one.
std::string mime_of(const Json& payload) {
  return payload_nonempty_str(payload, "mimeType").value_or(std::string(k_default_mime));
}

// Created items go under the destination, unless it is the default place.
void add_parent(Json& metadata, const Json& payload) {
  auto dest = payload_nonempty_str(payload, "destinationFolderId");
  // With no "parents" key Drive puts a new item in the user's root folder, so "root" needs no
  // entry. The comparison is exact.
  if (dest && *dest != "root") metadata["parents"] = Json::array({*dest});
}

// -- base64 ------------------------------------------------------------------

constexpr std::array<std::int8_t, 256> k_symbols = [] {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet. It has to differ from 0, which is the value of 'A'.
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

// Walks the text and calls `symbol` with every base64 character (the value,
// or -2 for '='), skipping white space anywhere; false on any other byte.
template <class F>
bool each_symbol(std::string_view text, F&& symbol) {
  // The loop has no step of its own: the ASCII branch advances by one byte, the branch below it by
  // a whole character.
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '=') symbol(-2);
      else if (k_symbols[byte] >= 0) symbol(k_symbols[byte]);
      else if (!is_white_space(byte)) return false;
      ++i;
      continue;
    }
    // A multi-byte character can only be white space here.
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // The lead byte gives the length, so 0xE3 starts a three-byte character. One cut off by the
    // end of the text is rejected, as is one that trimming does not remove.
    if (i + length > text.size() || !trim_white_space(text.substr(i, length)).empty()) return false;
    i += length;
  }
  return true;
}

// Empty is kept apart from Invalid because decode_drive_content reports it as missing content.
// Text of white space alone is Empty; a lone "=" is Invalid.
enum class Base64Fault { None, Empty, Invalid };

// Counts the symbols of a padded standard base64 text, checking its form.
Base64Fault check_base64(std::string_view text, std::size_t& symbols) {
  std::size_t pads = 0;
  bool broken = false;
  // The value of the latest data symbol, needed for the check of its unused bits at the end.
  int last = 0;
  symbols = 0;
  const bool read = each_symbol(text, [&](int s) {
    if (s == -2) {
      ++pads;
    } else if (pads > 0) {
      // The callback cannot stop the walk, so the fault is noted here and judged once each_symbol
      // returns.
      broken = true;  // data after padding
    } else {
      ++symbols;
      last = s;
    }
  });
  if (!read || broken) return Base64Fault::Invalid;
  if (symbols == 0 && pads == 0) return Base64Fault::Empty;
  // Symbols and pads together must fill groups of four, so unpadded "TWE" fails here. One symbol
  // left over holds 6 bits, too few for a byte.
  if (pads > 2 || (symbols + pads) % 4 != 0 || symbols % 4 == 1) return Base64Fault::Invalid;
  // Padding must be exactly what the length needs.
  if (pads != (4 - symbols % 4) % 4) return Base64Fault::Invalid;
  // The bits of the last symbol past the final byte must be zero.
  if ((symbols % 4 == 2 && (last & 0x0F) != 0) || (symbols % 4 == 3 && (last & 0x03) != 0)) {
    // Example: "TWE=" has three symbols and ends in 'E' = 4, whose low two bits are zero, so it
    // passes. "TWF=" ends in 'F' = 5, whose lowest bit is set, and is refused; otherwise two texts
    // would decode to the same bytes.
    return Base64Fault::Invalid;
  }
  return Base64Fault::None;
}

// Needs a text that check_base64 accepted and the symbol count it gave; the result of each_symbol
// is not looked at again here. For "TWE=" the count is 3, which reserves 3 * 3 / 4 = 2 bytes.
std::string decode_checked(std::string_view text, std::size_t symbols) {
  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  each_symbol(text, [&](int s) {
    if (s < 0) return;
    // Each symbol shifts in six bits from the right. At most 12 of them are still waiting to be
    // written, so keeping the low 24 bits loses nothing.
    bits = ((bits << 6) | static_cast<std::uint32_t>(s)) & 0xFFFFFF;
    held += 6;
    // Traced for "TWE=": 'T' = 19 leaves 6 bits held; 'W' = 22 makes 12, which writes 77 ('M') and
    // leaves 4; 'E' = 4 makes 10, which writes 97 ('a') and leaves 2 zero bits that are dropped.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  });
  return out;
}

}  // namespace

// A payload that is not an object, a missing key and a value that is not a string all leave the
// text empty, and so end in the same "missing content" error.
std::expected<std::string, std::string> decode_drive_content(const Json& payload) {
  std::string_view text;
  if (payload.is_object()) {
    auto it = payload.find("contentBase64");
    // Read in place: a card near the limit holds 33 MiB of text.
    if (it != payload.end() && it->is_string()) text = it->get_ref<const std::string&>();
  }
  std::size_t symbols = 0;
  const Base64Fault fault = check_base64(text, symbols);
  if (fault == Base64Fault::Empty) return std::unexpected(std::string("Drive operation failed: missing content."));
  if (fault == Base64Fault::Invalid) {
    return std::unexpected(std::string("Drive operation failed: content is not valid base64."));
  }
  // Refused before anything is decoded: nothing past the limit is held.
  const std::size_t size = symbols * 3 / 4;
  // The size is exact, not an estimate, because the padding was already checked: 6 symbols give 6
  // * 3 / 4 = 4 bytes. A size equal to the limit passes.
  if (size > k_drive_content_limit) {
    // The division drops the fraction: 31,981,568 bytes (30.5 MiB) is shown as 30.
    return std::unexpected(fmt::format("Drive operation failed: file too large ({} MB > 25 MB).", size / k_mib));
  }
  return decode_checked(text, symbols);
}

// Each branch checks its required fields before it fills the request, and returns at once, so an
// early error leaves no half-built plan behind. Nothing is sent from here, and only "save" draws
// from `rng`.
std::expected<DriveRequest, std::string> drive_operation(std::string_view action, const Json& payload, Rng& rng) {
  const std::string base = backend::google_url(backend::k_google_apis_host, "");
  const std::string file_id = payload_str(payload, "fileId");
  const std::string dest = payload_str(payload, "destinationFolderId");
  DriveRequest request;

  if (action == "create_folder") {
    if (blank(payload, "filename")) return std::unexpected(std::string("Create folder failed: missing name."));
    Json metadata = Json::object();
    metadata["name"] = payload_str(payload, "filename");
    metadata["mimeType"] = k_folder_type;
    add_parent(metadata, payload);
    request.method = Method::Post;
    request.url = fmt::format("{}/drive/v3/files?fields={}", base, k_fields);
    request.content_type = "application/json";
    request.body = json::dump(metadata);
    return request;
  }
  // Replaces the bytes of an existing file. With uploadType=media the body is the content itself,
  // so name and folder are not part of the request.
  if (action == "update") {
    if (blank(payload, "fileId")) return std::unexpected(std::string("Drive update failed: missing file_id."));
    auto content = decode_drive_content(payload);
    if (!content) return std::unexpected(std::move(content.error()));
    request.method = Method::Patch;
    request.url = fmt::format("{}/upload/drive/v3/files/{}?uploadType=media&fields={}", base, encoded(file_id), k_fields);
    request.content_type = mime_of(payload);
    request.body = std::move(*content);
    return request;
  }
  if (action == "rename") {
    if (blank(payload, "fileId")) return std::unexpected(std::string("Drive rename failed: missing file_id."));
    if (blank(payload, "newName")) return std::unexpected(std::string("Drive rename failed: missing new_name."));
    request.method = Method::Patch;
    request.url = fmt::format("{}/drive/v3/files/{}?fields={}", base, encoded(file_id), k_fields);
    request.content_type = "application/json";
    request.body = json::dump(Json{{"name", payload_str(payload, "newName")}});
    return request;
  }
  if (action == "delete") {
    if (blank(payload, "fileId")) return std::unexpected(std::string("Drive delete failed: missing file_id."));
    // A PATCH that sets "trashed", not an HTTP DELETE: in Drive a DELETE removes the file for
    // good, while a trashed file can still be restored.
    request.method = Method::Patch;
    request.url = fmt::format("{}/drive/v3/files/{}?fields={}", base, encoded(file_id), k_fields);
    request.content_type = "application/json";
    request.body = json::dump(Json{{"trashed", true}});
    return request;
  }
  if (action == "move") {
    if (blank(payload, "fileId")) return std::unexpected(std::string("Drive move failed: missing file_id."));
    if (blank(payload, "destinationFolderId")) {
      return std::unexpected(std::string("Drive move failed: missing destination folder."));
    }
    request.method = Method::Patch;
    // This URL only adds the new parent. apply_drive_card appends "&removeParents=..." to it,
    // which relies on the query string already being open here.
    request.url = fmt::format("{}/drive/v3/files/{}?addParents={}&fields={}", base, encoded(file_id),
                              percent_encode_query_component(dest), k_fields);
    request.content_type = "application/json";
    // The change is carried by the query parameters, so the metadata object in the body is empty.
    request.body = "{}";
    return request;
  }
  if (action == "save") {
    if (blank(payload, "filename")) return std::unexpected(std::string("Drive save failed: missing name."));
    auto content = decode_drive_content(payload);
    if (!content) return std::unexpected(std::move(content.error()));
    const std::string mime = mime_of(payload);
    // Parameters and letter case must not affect the comparison: "Text/Markdown; charset=utf-8" is
    // cut at the ';' and lowered to "text/markdown". Without a ';' the whole text is used.
    const std::string essence = ascii_lower(trim_white_space(std::string_view(mime).substr(0, mime.find(';'))));
    // Text and Markdown become Google Docs, which is what a user saving a
    // note to Drive wants to open.
    const bool as_document = essence == "text/html" || essence == "text/markdown" || essence == "text/x-markdown";
    Json metadata = Json::object();
    metadata["name"] = payload_str(payload, "filename");
    // This is the type the file shall have in Drive; the content part below still states the type
    // of the uploaded bytes. When the two differ in this way, Drive converts the content.
    metadata["mimeType"] = as_document ? std::string(k_document_type) : mime;
    add_parent(metadata, payload);
    const std::string metadata_text = json::dump(metadata);
    // Drawn anew for each request, so that the separator is very unlikely to occur inside the
    // uploaded content, where it would end the part early.
    const std::string boundary = "tallowmere-" + uuid_v4_simple(rng);

    std::string body;
    // Room for the content plus the part headers, boundaries and metadata, so that a large body is
    // not copied again as it grows.
    body.reserve(content->size() + 512);
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Type: application/json; charset=UTF-8\r\n\r\n");
    body.append(metadata_text).append("\r\n");
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Type: ").append(mime).append("\r\n\r\n");
    body.append(*content).append("\r\n");
    // The bytes are now in the body. Emptying the decoded copy here lets its memory go before the
    // request is finished, so a file near the limit need not be held twice.
    content->clear();
    content->shrink_to_fit();
    // The two trailing dashes mark the end of the multipart body; without them the last part would
    // not be closed.
    body.append("--").append(boundary).append("--\r\n");

    request.method = Method::Post;
    request.url = fmt::format("{}/upload/drive/v3/files?uploadType=multipart&fields={}", base, k_fields);
    request.content_type = "multipart/related; boundary=" + boundary;
    request.body = std::move(body);
    return request;
  }
  return std::unexpected(fmt::format("Drive action '{}' not supported.", action));
}

namespace {

// The file's parents other than the destination; none when the look-up
// fails in any way (the move goes on with addParents alone).
std::vector<std::string> parents_to_remove(BackendClient& client, const std::string& token, const std::string& file_id,
                                           const std::string& dest) {
  std::vector<std::string> out;
  const std::string url = backend::google_url(
      backend::k_google_apis_host,
      fmt::format("/drive/v3/files/{}?fields=parents&supportsAllDrives=true", encoded(file_id)));
  auto sent = client.http->send(backend::bearer_auth(backend::http_request(Method::Get, url), token));
  // Every failure from here on returns the still empty list, which the caller treats as "nothing
  // to remove".
  if (!sent || sent->status < 200 || sent->status > 299 || !sent->body) return out;
  auto parsed = json::parse_strict(*sent->body);
  if (!parsed || !parsed->is_object()) return out;
  auto parents = parsed->find("parents");
  if (parents == parsed->end() || !parents->is_array()) return out;
  for (const auto& parent : *parents) {
    // The destination is left out because the same request adds it; naming it in both lists would
    // contradict the move. With parents A and B and destination B, the result is A.
    if (parent.is_string() && parent.get_ref<const std::string&>() != dest) out.push_back(parent.get<std::string>());
  }
  return out;
}

}  // namespace

// The order matters: the action is checked before a token is fetched, and the plan is complete
// before the parents look-up, so an incomplete "move" card causes no Drive request.
CardStatus apply_drive_card(BackendClient& client, Json& payload) {
  const std::string action = payload_str(payload, "action");
  if (std::find(std::begin(k_actions), std::end(k_actions), action) == std::end(k_actions)) {
    return card_failed(payload, fmt::format("Drive action '{}' not supported.", action));
  }
  const std::optional<std::string> account = card_google_account(payload);
  auto token = backend::provider_token(client, account);
  if (!token) return card_failed(payload, "Google sign-in expired — reconnect in the dashboard.");

  auto plan = drive_operation(action, payload, *client.rng);
  if (!plan) return card_failed(payload, plan.error());

  const std::string file_id = payload_str(payload, "fileId");
  if (action == "move" && !file_id.empty()) {
    const auto removed = parents_to_remove(client, *token, file_id, payload_str(payload, "destinationFolderId"));
    if (!removed.empty()) {
      std::string joined;
      // Each id is encoded by itself and the commas are added raw, so they remain separators:
      // parents A and B give "&removeParents=A,B".
      for (const auto& id : removed) {
        if (!joined.empty()) joined += ',';
        joined += percent_encode_query_component(id);
      }
      plan->url += "&removeParents=" + joined;
    }
  }

  backend::HttpRequest request = backend::bearer_auth(backend::http_request(plan->method, std::move(plan->url)), *token);
  // A content type from the card is checked like every header value: one
  // with a line break fails the request instead of adding a header.
  if (plan->content_type) request.header("Content-Type", std::move(*plan->content_type));
  request.body = std::move(plan->body);
  auto sent = client.http->send(effect_request(std::move(request)));
  if (!sent) return card_failed(payload, fmt::format("Drive operation failed: {}", sent.error().to_string()));
  if (sent->status == 401 || sent->status == 403) {
    // Drops the cached token for this account, so that a later attempt does not pick up the one
    // Drive has just refused.
    backend::clear_provider_token_cache(client, account);
    return card_failed(payload, "Drive rejected our token. Reconnect Google in the dashboard.");
  }
  if (sent->status < 200 || sent->status > 299) {
    const std::string text = sent->body ? *sent->body : std::string();
    return card_failed(payload, fmt::format("Drive returned HTTP {}: {}", sent->status,
                                            truncate_utf8_chars(text, k_error_excerpt_chars)));
  }
  // The effect has already happened by now. A missing or unreadable reply therefore does not fail
  // the card; it is applied without new result keys.
  Json reply = Json::object();
  if (sent->body) {
    if (auto parsed = json::parse_strict(*sent->body)) reply = std::move(*parsed);
  }
  if (auto id = reply.is_object() ? reply.find("id") : reply.end(); reply.is_object() && id != reply.end() && id->is_string()) {
    // For "create_folder" and "save" this is the id of the new item, which the card did not have
    // before.
    payload["fileId"] = *id;
  }
  if (reply.is_object()) {
    if (auto link = reply.find("webViewLink"); link != reply.end() && link->is_string()) payload["webViewLink"] = *link;
  }
  return card_applied(payload);
}

// Adapts the handler signature of the executor's table; a Drive card has no use for the scheduler.
CardStatus execute_drive_card(Approval& a) { return apply_drive_card(a.client, a.payload); }

}  // namespace tallowmere::cards
