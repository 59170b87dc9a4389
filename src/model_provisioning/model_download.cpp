/*
 * Fetches model files over HTTP with libcurl and moves a finished download into place by a rename,
 * so a partly written file does not appear under the model's name. Both download functions ask
 * download_needed first, then build a Transfer whose header callback fills Headers and whose write
 * callback feeds append_body. download_model_file writes to a randomly named temporary file and
 * removes it on failure. resumable_download_pass uses a fixed partial file that outlives a broken
 * transfer, and checks length and, when one is known, digest before publishing. Failures come back
 * as DownloadError values.
 */
#include "model_provisioning/model_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/background.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/rng.h"

namespace tallowmere::model_provisioning {
namespace {

namespace stdfs = std::filesystem;

constexpr long k_plain_timeout_s = 300;
constexpr long k_resumable_connect_timeout_s = 30;
// Limits one whole pass, not the whole model: a pass cut off after an hour leaves its partial
// file, and the next pass goes on from there.
constexpr long k_resumable_timeout_s = 3600;
// The curl option values here are long because curl_easy_setopt is variadic and reads a long for
// these options; a narrower type would be misread.
constexpr long k_plain_read_bytes = 65536;
constexpr long k_resumable_read_bytes = 262144;
// file_sha256 reads 1 MiB at a time, so its memory use does not grow with the model.
constexpr std::size_t k_digest_piece = 1048576;

// When transfers begin on several threads, call_once makes the later ones wait until the first has
// finished libcurl's global set-up.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string errno_text(int e) { return std::strerror(e); }

// Gives the words after the number in download_model_file's error text. A status without a case,
// such as 418, gets the fallback below.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: break;
  }
  return "<unknown status code>";
}

// 16 random bytes become 32 hex digits. They keep two downloads of the same model from writing to
// one temporary file.
std::string random_hex32() {
  auto bytes = system_rng()->bytes(16);
  // Version-4 UUID bits, written without hyphens.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // For example 0xFF becomes 0x3F and then 0xBF, so the 17th digit is 8, 9, a or b; byte 6
  // likewise turns 0xAB into 0x4B.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Space (0x20) is refused along with control bytes and everything above 0x7E. An empty text
// passes, so callers check the length themselves.
bool is_visible_ascii(std::string_view v) {
  for (char c : v) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Changes A to Z only and leaves other bytes as they are, whatever the locale.
std::string lower_ascii(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header lines arrive from libcurl with their line ending, so CR and LF are cut at the back as
// well as blanks.
std::string trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return std::string(v);
}

// An open file written by the transfer.
struct OutFile {
  // -1 means that no file is open. plain_write also reads it as the sign that the first piece of
  // the body has just arrived.
  int fd = -1;
  ~OutFile() { close(); }
  // May be called again without harm. The descriptor is forgotten even when ::close fails, so the
  // destructor cannot close a number that has been reused since. Callers read errno straight after
  // a false answer.
  bool close() {
    if (fd < 0) return true;
    const bool ok = ::close(fd) == 0;
    fd = -1;
    return ok;
  }
  // 0 or the errno of the failed write.
  int write(const char* data, std::size_t n) { return fs::write_all(fd, std::string_view(data, n)); }
};

// Appends a piece of the body to the download's file and counts it. The
// answer is what the transfer expects back: 0 stops it, with the error kept.
std::size_t append_body(OutFile& file, std::uint64_t& count, std::optional<DownloadError>& error, const char* data,
                        std::size_t n) {
  // Returning 0 makes libcurl end with a general write error, so the callers look at `error`
  // before the transfer's own code to report the real cause.
  if (const int e = file.write(data, n); e != 0) {
    error = DownloadError{"write model body", errno_text(e)};
    return 0;
  }
  // Counted after the whole piece is written, so `count` can be compared with the expected length.
  count += n;
  return n;
}

// Headers of the answers in the chain of redirects: the final answer's
// headers, plus the digest header from whichever answer carried it (the
// repository names the digest on its redirect, not on the storage answer).
struct Headers {
  std::vector<std::pair<std::string, std::string>> current;
  std::optional<std::string> linked_etag;
  // Turns true at the first status line, even a redirect's, and stays true. Transfer::failure uses
  // it to tell a failed request from a failed read.
  bool status_seen = false;

  // `name` must be given in lower case: "Content-Length" would match nothing. When a header is
  // repeated, the first one wins.
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [k, v] : current) {
      if (lower_ascii(k) == name) return v;
    }
    return std::nullopt;
  }
};

// libcurl calls this for each header line and aborts the transfer unless the full size is
// returned, so lines of no interest are accepted too.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* h = static_cast<Headers*>(user);
  const std::string_view line(data, size * n);
  // A status line starts a new answer. After a 302 followed by a 200, the redirect's own
  // content-length is gone and cannot be taken for the model's length.
  if (line.starts_with("HTTP/")) {
    h->current.clear();
    h->status_seen = true;
    return size * n;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped. Splitting at the first colon
  // keeps a value that contains colons whole.
  if (colon != std::string_view::npos) {
    auto name = lower_ascii(trim(line.substr(0, colon)));
    auto value = trim(line.substr(colon + 1));
    // Kept outside `current`, which the next status line clears. If several answers carry the
    // header, the last one counts.
    if (name == "x-linked-etag") h->linked_etag = value;
    h->current.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

struct Curl {
  CURL* handle = nullptr;
  Curl() {
    // Global set-up has to be finished before the first handle is made, since curl_easy_init would
    // otherwise start it by itself.
    init_curl_once();
    handle = curl_easy_init();
  }
  ~Curl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// One GET of a model file: the handle with the options every model download
// shares, and the headers of the answers it reads.
struct Transfer {
  Curl curl;
  std::string url;
  Headers headers;
  std::stop_token stop;

  // The handle keeps pointers to the `headers` and `stop` members, so a Transfer must stay where
  // it was built until the transfer is over. When no handle could be made, no option is set, and
  // callers must ask usable() before going on.
  Transfer(std::string_view u, const DownloadOptions& options, long read_bytes) : url(u) {
    CURL* h = curl.handle;
    if (h == nullptr) return;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Applies the same limit to redirects, so an answer cannot lead the download to a file:
    // address, for example.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tallowmere-model-download");
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, read_bytes);
    // Without a ca_file libcurl's default authorities stay in force.
    if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
    // Its owner's stop, or the program's end, ends the transfer (libcurl
    // looks about once a second while a silent host sends nothing).
    stop = options.stop;
    // libcurl calls the progress function only while NOPROGRESS is 0; without this line a stop
    // request would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  }
  // A nonzero answer makes libcurl abort, and curl_easy_perform then returns an error that takes
  // the usual failure path.
  static int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(data)->stop_requested() || util::process_ending() ? 1 : 0;
  }
  bool usable() const { return curl.handle != nullptr; }
  // Runs the transfer, handing the body to `write` with `state`.
  CURLcode perform(curl_write_callback write, void* state) {
    curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, state);
    curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, write);
    return curl_easy_perform(curl.handle);
  }
  // The transport failure as the caller reports it: before any answer the
  // request itself failed, afterwards the body could not be read.
  DownloadError failure(CURLcode rc, std::string_view reading_body) const {
    if (!headers.status_seen) return DownloadError{fmt::format("GET {}", url), curl_easy_strerror(rc)};
    return DownloadError{std::string(reading_body), curl_easy_strerror(rc)};
  }
};

// False when the model file is already there with at least `min_bytes`;
// otherwise makes its folder ready for the download and answers true.
std::expected<bool, DownloadError> download_needed(const stdfs::path& path, std::uint64_t min_bytes) {
  if (file_at_least(path, min_bytes)) return false;
  const auto folder = path.parent_path();
  // A bare file name has no parent folder, so there is nothing to create.
  if (folder.empty()) return true;
  // The model folder is also the one that holds the secrets file: it is
  // created private, as every folder of ours is.
  if (auto made = fs::ensure_dir(folder); !made) {
    return std::unexpected(DownloadError{fmt::format("create model dir {}", folder.string()), made.error()});
  }
  return true;
}

// Puts a finished download in place of whatever file had the model's name.
std::expected<void, DownloadError> publish_model(const stdfs::path& finished, const stdfs::path& path) {
  // The rename replaces an older file in one step: removing it first would
  // leave no model at all if the rename then failed.
  std::error_code ec;
  // Both download functions form their working name by adding to the model's path, so the two
  // names share a folder and the rename does not cross file systems.
  stdfs::rename(finished, path, ec);
  if (ec) return std::unexpected(DownloadError{fmt::format("publish model to {}", path.string()), ec.message()});
  return {};
}

}  // namespace

// `host` is followed directly by a slash, so it should not end in one;
// model_sources_from_environment strips those.
std::string ModelSources::base_model_url() const {
  return fmt::format("{}/ggerganov/whisper.cpp/resolve/main/{}", host, k_base_model_file);
}
std::string ModelSources::high_accuracy_url() const {
  return fmt::format("{}/ggerganov/whisper.cpp/resolve/main/{}", host, k_high_accuracy_model_file);
}
// Names a fixed revision where the other two follow main, so later changes on that branch do not
// alter what is fetched here.
std::string ModelSources::vad_model_url() const {
  return fmt::format("{}/onnx-community/silero-vad/resolve/e71cae966052b992a7eca6b17738916ce0eca4ec/onnx/model.onnx",
                     host);
}

ModelSources model_sources_from_environment() {
  ModelSources sources;
  // An unset or empty variable leaves the built-in host in place.
  if (const char* host = std::getenv(k_model_host_variable); host != nullptr && host[0] != '\0') {
    std::string h(host);
    while (!h.empty() && h.back() == '/') h.pop_back();
    sources.host = h;
  }
  return sources;
}

// An HTTP status error has no cause and prints its context alone, as in "model download HTTP 404
// Not Found"; otherwise the two are joined by a colon.
std::string DownloadError::to_string() const { return cause.empty() ? context : fmt::format("{}: {}", context, cause); }

// Looks at type and size, not content. A symbolic link to a regular file counts, a size equal to
// `size` is enough, and a failing stat is treated as a missing file.
bool file_at_least(const std::filesystem::path& path, std::uint64_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= size;
}

std::expected<void, DownloadError> download_model_file(const std::filesystem::path& path, std::string_view url,
                                                       std::uint64_t min_bytes, const DownloadOptions& options) {
  auto needed = download_needed(path, min_bytes);
  if (!needed) return std::unexpected(needed.error());
  if (!*needed) return {};
  // A model "m.bin" is written as "m.bin.", 32 hex digits and ".part", in the model's own folder.
  const stdfs::path temp = path.string() + "." + random_hex32() + ".part";
  // The error is ignored because fail also runs when the temporary file was never created.
  auto remove_temp = [&temp] {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
  };

  Transfer transfer(url, options, k_plain_read_bytes);
  if (!transfer.usable()) return std::unexpected(DownloadError{"build model-download client", ""});
  CURL* handle = transfer.curl.handle;
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, k_plain_timeout_s);

  struct State {
    CURL* handle;
    const stdfs::path* temp;
    OutFile file;
    std::uint64_t count = 0;
    long bad_status = 0;
    std::optional<DownloadError> error;
  } state{handle, &temp, {}, 0, 0, std::nullopt};
  curl_write_callback plain_write = [](char* data, std::size_t size, std::size_t n, void* user) -> std::size_t {
        auto* s = static_cast<State*>(user);
        // The file is opened at the first piece of body, once the status is known to be 2xx, so an
        // error page is never written to disk.
        if (s->file.fd < 0) {
          long status = 0;
          curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
          if (status < 200 || status > 299) {
            s->bad_status = status;
            return 0;
          }
          s->file.fd = ::open(s->temp->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
          if (s->file.fd < 0) {
            s->error = DownloadError{fmt::format("create temp model file {}", s->temp->string()), errno_text(errno)};
            return 0;
          }
        }
        return append_body(s->file, s->count, s->error, data, size * n);
      };

  const CURLcode rc = transfer.perform(plain_write, &state);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // An error answer without a body never reaches plain_write, so its status is judged here.
  // status_seen keeps a refused connection, whose status is 0, from being reported as an HTTP
  // error; it goes on to the transport failure below.
  if (state.bad_status == 0 && (status < 200 || status > 299) && transfer.headers.status_seen) state.bad_status = status;
  auto fail = [&](DownloadError e) -> std::expected<void, DownloadError> {
    state.file.close();
    remove_temp();
    return std::unexpected(std::move(e));
  };
  // The order of these checks matters: when plain_write stops the transfer, `rc` holds only the
  // write error that resulted, so the status and the kept error are reported first.
  if (state.bad_status != 0) {
    return fail(DownloadError{fmt::format("model download HTTP {} {}", state.bad_status, reason_phrase(state.bad_status)), ""});
  }
  if (state.error) return fail(*state.error);
  if (rc != CURLE_OK) return fail(transfer.failure(rc, "read model body"));
  if (state.file.fd < 0) {
    // An empty body: nothing was written, so the file was never created.
    state.file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state.file.fd < 0) {
      return fail(DownloadError{fmt::format("create temp model file {}", temp.string()), errno_text(errno)});
    }
  }
  // Closed before publishing because a write error can surface as late as the close; the model
  // must not be put in place then.
  if (!state.file.close()) return fail(DownloadError{"write model body", errno_text(errno)});
  // The size is the only check on content in this function. With min_bytes 1000, 999 bytes are
  // refused and 1000 are published.
  if (state.count < min_bytes) {
    return fail(DownloadError{fmt::format("downloaded model is too small ({} bytes < {}); likely a truncated transfer "
                                          "or an error page",
                                          state.count, min_bytes),
                              ""});
  }
  if (auto published = publish_model(temp, path); !published) return fail(published.error());
  return {};
}

// The name is fixed, unlike the random one of download_model_file, so that the next pass finds
// what the last one left.
std::filesystem::path partial_download_path(const std::filesystem::path& model) {
  return model.string() + ".resume";
}

std::expected<std::string, DownloadError> file_sha256(const std::filesystem::path& path) {
  auto opened = fs::open_regular_file(path);
  if (!opened) return std::unexpected(DownloadError{fmt::format("open {}", path.string()), opened.error().message});
  const int fd = *opened;
  Sha256 digest;
  std::vector<std::uint8_t> piece(k_digest_piece);
  while (true) {
    const ssize_t r = ::read(fd, piece.data(), piece.size());
    if (r < 0) {
      // A signal interrupted the read before any data came; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Saved first, because the close that follows may change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(DownloadError{fmt::format("open {}", path.string()), errno_text(e)});
    }
    if (r == 0) break;
    digest.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(r)));
  }
  ::close(fd);
  return to_hex(digest.finish());
}

// Accepts 64 hex digits, with or without quotes, and returns them bare and in lower case. A weak
// tag that starts with W/ or a shorter tag gives nothing, and the caller then has no digest from
// the header.
std::optional<std::string> digest_from_etag(std::string_view value) {
  if (!is_visible_ascii(value)) return std::nullopt;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  auto lowered = lower_ascii(value);
  if (lowered.size() != 64) return std::nullopt;
  for (char c : lowered) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return lowered;
}

namespace {

// Up to 19 decimal digits, nothing else.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  // 19 digits reach at most 9999999999999999999, below the 64-bit limit of 18446744073709551615,
  // so the sum in the loop cannot overflow.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The number after the last "/" of a Content-Range value.
std::optional<std::uint64_t> content_range_total(std::string_view value) {
  if (!is_visible_ascii(value) && value.find(' ') == std::string_view::npos) return std::nullopt;
  for (char c : value) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = value.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  return parse_length(digits);
}

}  // namespace

// Makes one attempt. After an interrupted transfer the partial file stays, so calling again with
// the same path continues it.
std::expected<void, DownloadError> resumable_download_pass(const std::filesystem::path& path, std::string_view url,
                                                           std::uint64_t min_bytes,
                                                           const std::optional<std::string>& pinned_sha256,
                                                           const DownloadOptions& options) {
  auto needed = download_needed(path, min_bytes);
  if (!needed) return std::unexpected(needed.error());
  if (!*needed) return {};
  const auto partial = partial_download_path(path);
  std::uint64_t offset = 0;
  {
    struct stat st {};
    // Without a partial file the offset stays 0, no Range header is sent and the whole file is
    // asked for.
    if (::stat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) offset = static_cast<std::uint64_t>(st.st_size);
  }

  Transfer transfer(url, options, k_resumable_read_bytes);
  if (!transfer.usable()) return std::unexpected(DownloadError{"build model-download client", ""});
  CURL* handle = transfer.curl.handle;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, k_resumable_connect_timeout_s);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, k_resumable_timeout_s);
  const std::string range = fmt::format("bytes={}-", offset);
  struct curl_slist* request_headers = nullptr;
  // An offset of 600 asks for "bytes=600-", everything from byte 600 on. curl_slist_append copies
  // the text, so the temporary string may go.
  if (offset > 0) request_headers = curl_slist_append(request_headers, fmt::format("Range: {}", range).c_str());
  // libcurl keeps just the pointer to the list, so the list has to live until the transfer is
  // done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(request_headers, curl_slist_free_all);
  if (request_headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request_headers);

  struct State {
    CURL* handle;
    const stdfs::path* partial;
    Headers* headers;
    std::uint64_t offset;
    std::uint64_t min_bytes;
    bool decided = false;
    bool skip_body = false;
    long status = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t count = 0;
    OutFile file;
    std::optional<DownloadError> error;

    // Decides what to do with the answer, once its status is known.
    bool decide() {
      decided = true;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      // The whole file is coming, either on a first pass or because the server ignored the range.
      // Truncating drops the old bytes, which would otherwise stand in front of a full copy.
      if (status == 200) {
        if (auto length = headers->get("content-length")) total = parse_length(*length);
        file.fd = ::open(partial->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (file.fd < 0) {
          error = DownloadError{fmt::format("create partial {}", partial->string()), errno_text(errno)};
          return false;
        }
        count = 0;
        return true;
      }
      // The rest is coming, so the file is opened to append and must already exist. Counting
      // starts at the offset because Content-Range names the whole size: 600 bytes kept and 400
      // received make 1000 of 1000.
      if (status == 206) {
        if (auto value = headers->get("content-range")) total = content_range_total(*value);
        file.fd = ::open(partial->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (file.fd < 0) {
          error = DownloadError{fmt::format("open partial {}", partial->string()), errno_text(errno)};
          return false;
        }
        count = offset;
        return true;
      }
      // Nothing lies beyond the offset, so a large enough partial file is taken as complete.
      // Setting `total` and `count` to the offset passes the length checks, and a known digest
      // still has to match. No file is opened, and close() then simply answers true.
      if (status == 416 && offset >= min_bytes) {
        skip_body = true;
        total = offset;
        count = offset;
        return true;
      }
      // With any other status the partial file is left untouched for a later pass.
      error = DownloadError{fmt::format("model download HTTP {}", status), ""};
      return false;
    }
  } state{handle, &partial, &transfer.headers, offset, min_bytes};
  curl_write_callback resumable_write = [](char* data, std::size_t size, std::size_t n, void* user) -> std::size_t {
        auto* s = static_cast<State*>(user);
        if (!s->decided && !s->decide()) return 0;
        // Claims the bytes as taken, so the error page of a 416 neither stops the transfer nor
        // lands in the partial file.
        if (s->skip_body) return size * n;
        return append_body(s->file, s->count, s->error, data, size * n);
      };

  const CURLcode rc = transfer.perform(resumable_write, &state);
  if (state.error) return std::unexpected(*state.error);
  if (rc != CURLE_OK) return std::unexpected(transfer.failure(rc, "read model body (partial kept for resume)"));
  if (!state.decided && !state.decide()) return std::unexpected(*state.error);  // an empty body
  if (!state.file.close()) return std::unexpected(DownloadError{"write model body", errno_text(errno)});

  auto discard = [&partial] {
    std::error_code ignored;
    stdfs::remove(partial, ignored);
  };
  if (state.total) {
    // Resuming can only add bytes, so a file that is already too long is thrown away to let the
    // next pass start from zero.
    if (state.count > *state.total) {
      discard();
      return std::unexpected(DownloadError{"model download overshot its declared size — partial discarded", ""});
    }
    // A short file is kept: with 700 of 1000 bytes the next pass asks for the rest. A declared
    // total below min_bytes is refused even when all of it has arrived.
    if (*state.total < min_bytes || state.count != *state.total) {
      return std::unexpected(DownloadError{
          fmt::format("model download incomplete ({} of Some({}) bytes); partial kept for resume", state.count,
                      *state.total),
          ""});
    }
  } else if (state.count < min_bytes) {
    // With no declared total, min_bytes is the only measure of completeness.
    return std::unexpected(
        DownloadError{fmt::format("model download incomplete ({} of None bytes); partial kept for resume", state.count),
                      ""});
  }

  std::optional<std::string> expected = pinned_sha256;
  // A pinned digest takes precedence over the header's. With neither, the model is published on
  // its length alone.
  if (!expected && transfer.headers.linked_etag) expected = digest_from_etag(*transfer.headers.linked_etag);
  if (expected) {
    auto digest = file_sha256(partial);
    if (!digest) return std::unexpected(digest.error());
    // The digests are compared as text, so a pinned one must be spelled the way to_hex writes it.
    // Wrong bytes cannot be mended by appending, hence the partial file goes.
    if (*digest != *expected) {
      discard();
      return std::unexpected(DownloadError{
          fmt::format("model download hash mismatch (got {}, want {}) — partial discarded", *digest, *expected), ""});
    }
  }
  // The rename also takes the partial name away, so a later download of this model starts afresh.
  return publish_model(partial, path);
}

}  // namespace tallowmere::model_provisioning
