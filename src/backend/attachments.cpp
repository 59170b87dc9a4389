/*
 * Checks, decodes and stores chat attachments on disk and holds the rules for their types, sizes
 * and transfer URLs. A base64 payload is cleaned, decoded and tested against the type and size
 * rules, then written under a fresh local id. Beside each file lies a small JSON sidecar with its
 * type, size and name, found again through the same id. Ids become file names, so the sidecar
 * functions test them before building a path. Files go through write_private_file, which replaces
 * them in one step.
 */
#include "backend/attachments.h"
#include "util/json_optional.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "util/crypto.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/url.h"
#include "util/uuid.h"

namespace tallowmere::backend {

// All three keys are present whatever the error; a missing status or message is written as null.
json::OrderedJson attachment_error_json(const AttachmentError& error) {
  json::OrderedJson out = json::OrderedJson::object();
  out["code"] = error.code;
  out["httpStatus"] = json::or_null(error.http_status);
  out["message"] = json::or_null(error.message);
  return out;
}

// ---------------------------------------------------------------------------
// The folder and the sidecars.

std::filesystem::path attachments_dir() {
  // data_dir() is asked only when a roaming folder is known. Otherwise the private temporary
  // folder takes its place.
  std::filesystem::path base = fs::roaming_dir().empty() ? std::filesystem::path() : fs::data_dir();
  if (base.empty()) {
    auto temp = fs::private_temp_dir();
    if (temp) base = *temp;
  }
  std::filesystem::path dir = base / "attachments";
  (void)fs::ensure_dir(dir);
  // The result of creating the folder is ignored above; if it failed, the caller finds out when
  // its own read or write fails.
  return dir;
}

// An id is used directly as a file name, so it must not name a folder or lead into another one:
// "a/b" and ".." are refused, "local-1" is accepted.
bool is_storable_file_id(std::string_view file_id) {
  if (file_id.empty() || file_id == "." || file_id == "..") return false;
  // The length 4 is given because the set ends in a NUL character; without it the view would stop
  // there and NUL would not be looked for.
  return file_id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Does not test the id itself: callers check is_storable_file_id() first. The id "abc" gives
// "abc.meta.json". Each call also makes sure the folder exists.
std::filesystem::path attachment_meta_path(std::string_view file_id) {
  return attachments_dir() / (std::string(file_id) + ".meta.json");
}

// The keys must match those read by parse_attachment_meta(), or existing sidecars become
// unreadable.
std::string attachment_meta_text(const ChatAttachmentMeta& meta) {
  json::OrderedJson out = json::OrderedJson::object();
  out["mime_type"] = meta.mime_type;
  out["size_bytes"] = meta.size_bytes;
  out["filename"] = json::or_null(meta.filename);
  return json::dump(out);
}

// All or nothing: a missing or mistyped required field discards the whole record, so callers never
// get a half-filled one.
std::optional<ChatAttachmentMeta> parse_attachment_meta(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  json::RecordReader reader(*parsed);
  ChatAttachmentMeta meta;
  meta.mime_type = reader.required<std::string>("mime_type");
  meta.size_bytes = reader.required<std::uint64_t>("size_bytes");
  meta.filename = reader.optional<std::string>("filename");
  // The reader gathers faults over all the fields, so one test after the last read is enough.
  if (!reader.ok()) return std::nullopt;
  return meta;
}

// Best effort: an unusable id or a failed write is not reported, and the attachment is then simply
// one without metadata.
void write_attachment_meta(std::string_view file_id, const ChatAttachmentMeta& meta) {
  if (!is_storable_file_id(file_id)) return;
  (void)write_private_file(attachment_meta_path(file_id), attachment_meta_text(meta));
}

// An unusable id, an unreadable file and a damaged sidecar all give the same empty result.
std::optional<ChatAttachmentMeta> read_attachment_meta(std::string_view file_id) {
  if (!is_storable_file_id(file_id)) return std::nullopt;
  auto text = fs::read_file(attachment_meta_path(file_id));
  if (!text) return std::nullopt;
  return parse_attachment_meta(*text);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // Written under a temporary name and renamed only once every byte is on
  // disk: a write cut short (a full disk, a crash) must never leave a partial
  // file under the attachment's own name, where it would later be served as
  // the whole attachment.
  auto written = fs::atomic_write_steps(path, bytes, 0600);
  if (!written) return std::unexpected(std::string(std::strerror(written.error().error_number)));
  return {};
}

// ---------------------------------------------------------------------------
// Rules.

bool is_allowed_mime(std::string_view mime) {
  if (mime.empty() || mime.size() > 200) return false;
  static constexpr std::array<std::string_view, 11> k_refused = {
      "application/x-msdownload",   "application/x-msdos-program", "application/vnd.microsoft.portable-executable",
      "application/x-mach-binary",  "application/x-executable",    "application/x-elf",
      "application/x-sharedlib",    "application/java-archive",    "application/x-dosexec",
      "application/x-msi",          "application/x-apple-diskimage"};
  // The list is in lower case, so the name is lowered first and "Application/X-ELF" is refused as
  // well.
  const std::string lower = ascii_lower(mime);
  for (std::string_view refused : k_refused) {
    if (lower == refused) return false;
  }
  return true;
}

// Expects the extension without its dot: "PNG" gives "image/png", while ".png" gives the fallback.
// Executable and installer extensions map to types that is_allowed_mime() refuses, so the two
// tables have to be kept in step. The result points to static text and stays valid.
std::string_view mime_for_extension(std::string_view extension) {
  struct Entry {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Entry k_table[] = {
      {"c", "text/x-c"},
      {"cc", "text/x-c++"},
      {"cpp", "text/x-c++"},
      {"cxx", "text/x-c++"},
      {"py", "text/x-python"},
      {"go", "text/x-go"},
      {"rs", "text/x-rust"},
      {"java", "text/x-java"},
      {"swift", "text/x-swift"},
      {"sh", "text/x-shellscript"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},
      {"ts", "application/typescript"},
      {"tsx", "application/typescript"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"text", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"csv", "text/csv"},
      {"yml", "text/x-yaml"},
      {"yaml", "text/x-yaml"},
      {"toml", "text/x-toml"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"gzip", "application/gzip"},
      {"tar", "application/x-tar"},
      {"exe", "application/x-msdownload"},
      {"com", "application/x-msdownload"},
      {"scr", "application/x-msdownload"},
      {"dll", "application/x-msdownload"},
      {"sys", "application/x-msdownload"},
      {"cpl", "application/x-msdownload"},
      {"msi", "application/x-msi"},
      {"msp", "application/x-msi"},
      {"jar", "application/java-archive"},
      {"dmg", "application/x-apple-diskimage"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
  };
  const std::string lower = ascii_lower(extension);
  for (const Entry& entry : k_table) {
    if (entry.extension == lower) return entry.mime;
  }
  return "application/octet-stream";
}

namespace {

// Decodes standard base64 straight into a text buffer, a slice at a time, so
// that a 100 MiB attachment is held once rather than as a byte vector and
// its copy. Every slice but the last is a whole number of 4-symbol groups
// without padding, so the text is valid exactly when every slice is; on the
// first fault the whole text is decoded once more for the error's exact
// wording and offsets.
std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
  // Must stay a multiple of 4, or a slice would cut through a symbol group. A full slice of 65536
  // symbols decodes to 49152 bytes.
  constexpr std::size_t k_slice = 4 * 16 * 1024;
  std::string out;
  // Four symbols give at most three bytes, so valid text never makes the buffer grow.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += k_slice) {
    const std::string_view slice = text.substr(at, k_slice);
    // Padding may stand only at the very end. With 70000 symbols, the slice at 0 is decoded
    // without padding and the one at 65536, holding the remaining 4464 symbols, may end in it.
    const bool last = at + k_slice >= text.size();
    auto piece = base64_decode(slice, last ? Base64Padding::Required : Base64Padding::Forbidden);
    if (!piece) {
      // Offsets in a slice's error would count from the slice's start; decoding the whole text
      // gives them from the beginning.
      auto whole = base64_decode(text, Base64Padding::Required);
      if (!whole) return std::unexpected(std::move(whole.error()));
      return std::string(whole->begin(), whole->end());
    }
    out.append(piece->begin(), piece->end());
  }
  return out;
}

}  // namespace

// The checks run in a fixed order: empty payload, base64, type, size. A payload that is both
// malformed and of a refused type is therefore reported as a decoding error.
std::expected<std::string, AttachmentError> decode_attachment_payload(std::string_view base64,
                                                                      std::string_view mime) {
  // Payloads are plain base64 almost always: only text that holds a
  // white-space byte or a non-ASCII byte (the start of a Unicode space) is
  // copied without its white space.
  const bool plain = std::none_of(base64.begin(), base64.end(), [](char c) {
    // `char` may be signed, in which case bytes from 0x80 up would compare as negative numbers.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || byte == ' ' || (byte >= '\t' && byte <= '\r');
  });
  // Declared outside the branch because the view below may point into it until decoding is done.
  std::string cleaned_copy;
  if (!plain) cleaned_copy = remove_white_space(base64);
  const std::string_view cleaned = plain ? base64 : std::string_view(cleaned_copy);
  // Tested after cleaning, so that a payload of white space alone counts as empty too.
  if (cleaned.empty()) {
    return std::unexpected(AttachmentError::of(AttachmentError::k_decode, std::nullopt, "empty attachment payload"));
  }
  auto decoded = decode_base64_text(cleaned);
  if (!decoded) {
    return std::unexpected(AttachmentError::of(AttachmentError::k_decode, std::nullopt, "bad base64: " + decoded.error()));
  }
  if (!is_allowed_mime(mime)) return std::unexpected(AttachmentError::of(AttachmentError::k_unsupported_type));
  // The limit applies to the decoded bytes, not to the longer base64 text, and a payload of
  // exactly the limit passes.
  if (decoded->size() > k_attachment_max_bytes) return std::unexpected(AttachmentError::of(AttachmentError::k_too_large));
  // Moved out, so that a large attachment is not copied on return.
  return std::move(*decoded);
}

std::expected<std::string, BackendError> join_attachment_url(std::string_view base, std::string_view path) {
  std::string_view trimmed = trim_white_space(base);
  // A blank base, or one still holding a "REPLACE_" placeholder, means that no service has been
  // configured.
  if (trimmed.empty() || trimmed.find("REPLACE_") != std::string_view::npos) {
    return std::unexpected(BackendError::not_configured());
  }
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Exactly one slash is put between the parts: "base//" and "a/b" give "base/a/b". Slashes at the
  // start of `path` are kept, so it should come without one.
  std::string url(trimmed);
  url += '/';
  url += path;
  return url;
}

// Only an HTTP failure carries a status, and its message is left out. Kinds without a case of
// their own become a failed upload with the error's text as the message.
AttachmentError attachment_error_from_backend(const BackendError& error) {
  switch (error.kind) {
    case BackendError::Kind::NotSignedIn: return AttachmentError::of(AttachmentError::k_not_signed_in);
    case BackendError::Kind::Http: return AttachmentError::of(AttachmentError::k_upload_failed, error.status);
    case BackendError::Kind::Decode: return AttachmentError::of(AttachmentError::k_decode, std::nullopt, error.message);
    default:
      return AttachmentError::of(AttachmentError::k_upload_failed, std::nullopt, backend_error_to_string(error));
  }
}

bool is_allowed_transfer_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  // Over https any host will do, as long as there is one.
  if (parsed->scheme == "https") return !parsed->host.empty();
  if (parsed->scheme != "http") return false;
  // Plain http only reaches this machine: the development and test services.
  return parsed->host == "127.0.0.1" || parsed->host == "[::1]" || parsed->host == "localhost";
}

// ---------------------------------------------------------------------------
// Local ids.

std::expected<std::string, AttachmentError> persist_assistant_attachment(std::string_view base64,
                                                                         std::string_view mime,
                                                                         std::optional<std::string> filename) {
  auto bytes = decode_attachment_payload(base64, mime);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The prefix and a UUID contain none of the characters is_storable_file_id() refuses, so the
  // sidecar functions accept the id.
  std::string id = "local-" + uuid_v4();
  // The content is written before the sidecar: if this fails, no metadata is left describing a
  // file that does not exist.
  if (auto written = write_private_file(attachments_dir() / id, *bytes); !written) {
    return std::unexpected(
        AttachmentError::of(AttachmentError::k_upload_failed, std::nullopt, "cache write failed: " + written.error()));
  }
  // Records the decoded size. A sidecar that cannot be written does not fail the call, as the
  // content is already stored.
  write_attachment_meta(id, ChatAttachmentMeta{std::string(mime), bytes->size(), std::move(filename)});
  return id;
}

}  // namespace tallowmere::backend
