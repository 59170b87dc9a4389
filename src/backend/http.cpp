#include "backend/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "util/fs.h"
#include "util/text.h"

namespace tallowmere::backend {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto rest = trim_ascii(content_type.substr(pos));
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim_ascii(rest.substr(0, eq)), "charset")) continue;
    auto value = rest.substr(eq + 1);
    value = value.substr(0, value.find(';'));
    value = trim_ascii(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

std::once_flag g_curl_init;

constexpr std::string_view k_system_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  const bool utf8 = charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8");
  if (utf8 && is_valid_utf8(bytes)) return std::string(bytes);
  icu::UnicodeString text;
  bool converted = false;
  if (!utf8) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset.c_str(), &status);
    if (U_SUCCESS(status) && converter != nullptr) {
      status = U_ZERO_ERROR;
      text = icu::UnicodeString(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
      converted = U_SUCCESS(status);
    }
    if (converter != nullptr) ucnv_close(converter);
  }
  if (!converted) return utf8_lossy(bytes);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::string TransportError::to_string() const {
  std::string_view what;
  switch (kind) {
    case Kind::Builder: what = "builder error"; break;
    case Kind::Connect:
      // Said outright: a refused certificate looks like a network fault
      // otherwise, and the fix (trusting an authority) is quite different.
      what = certificate ? "error trying to connect: the server's certificate was not accepted"
                         : "error trying to connect";
      break;
    case Kind::Timeout: what = "operation timed out"; break;
    case Kind::Request: what = "error sending request"; break;
    case Kind::Body: what = "error reading response body"; break;
    case Kind::Redirect: what = "error following redirect"; break;
  }
  if (url) return fmt::format("{} for url ({})", what, *url);
  return std::string(what);
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

namespace {

// A header line ends at CR or LF, so a value holding one (or any other
// control character but TAB) could add headers of its own: header() does
// not add such a name or value, and the request then fails as a Builder
// error when it is sent.
bool is_header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

}  // namespace

HttpRequest& HttpRequest::header(std::string name, std::string value, bool sensitive) {
  if (!is_header_safe(name) || !is_header_safe(value) || name.find(':') != std::string::npos) {
    if (!build_error) {
      build_error = TransportError{TransportError::Kind::Builder, url,
                                   {"invalid character in a header name or value"},
                                   0};
    }
    return *this;
  }
  headers.push_back(Header{std::move(name), std::move(value), sensitive});
  return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  HttpSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::string ca_blob;  // system store plus the extra CA, when one is set
  curl_slist* connect_to = nullptr;

  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
    curl_slist_free_all(connect_to);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
    return h;
  }

  void release(CURL* h) {
    // Options go; the shared pool, DNS and TLS caches stay attached.
    curl_easy_reset(h);
    std::lock_guard lock(idle_mutex);
    idle.push_back(h);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

// What one transfer collects.
struct Transfer {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;  // the final reply's header block has ended
  bool following = false;  // curl will follow this reply's redirect
  std::string body;

  const StreamHandler* handler = nullptr;
  bool head_reported = false;
  bool stopped = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;

  bool report_head() {
    if (head_reported) return true;
    head_reported = true;
    if (handler != nullptr && handler->on_head && !handler->on_head(status, headers)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->head_done = false;
    t->following = false;
    auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
    }
    t->status = static_cast<std::uint16_t>(std::clamp(status, 0, 999));
    return n;
  }
  auto trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    if (t->status >= 200) {
      const bool redirect = t->status == 301 || t->status == 302 || t->status == 303 || t->status == 307 ||
                            t->status == 308;
      const bool has_location = std::any_of(t->headers.begin(), t->headers.end(),
                                            [](const auto& h) { return iequals(h.first, "location"); });
      t->following = redirect && has_location;
      t->head_done = !t->following;
      // A stream learns the status as soon as the headers are in, not only
      // with the first piece of the body.
      if (t->head_done && t->handler != nullptr && !t->report_head()) return 0;
    }
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trim_ascii(trimmed.substr(0, colon))),
                            std::string(trim_ascii(trimmed.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->handler == nullptr) {
    t->body.append(data, n);
    return n;
  }
  if (!t->report_head()) return 0;
  if (t->handler->on_chunk && !t->handler->on_chunk(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load(std::memory_order_relaxed)) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

TransportError::Kind classify(CURLcode code, bool head_done) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return TransportError::Kind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return TransportError::Kind::Builder;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportError::Kind::Redirect;
    default:
      return head_done ? TransportError::Kind::Body : TransportError::Kind::Request;
  }
}

TransportError make_error(CURLcode code, bool head_done, const HttpRequest& request, const char* errbuf) {
  TransportError e;
  e.kind = classify(code, head_done);
  e.url = request.url;
  e.curl_code = static_cast<int>(code);
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      e.certificate = true;
      break;
    default:
      break;
  }
  e.causes.emplace_back(curl_easy_strerror(code));
  if (errbuf != nullptr && errbuf[0] != '\0') {
    e.causes.emplace_back(errbuf);
    // An operating-system timeout underneath (a send or receive that timed
    // out) makes the whole error a timeout, as a time limit of ours would.
    const std::string lower = ascii_lower(errbuf);
    if (e.kind == TransportError::Kind::Request && lower.find("timed out") != std::string::npos) {
      e.kind = TransportError::Kind::Timeout;
    }
  }
  return e;
}

// Sets the options of one request on a clean handle. The header list must
// outlive the transfer.
void prepare(CURL* h, const HttpClient::Impl& impl, const HttpRequest& request, curl_slist*& list,
             Transfer& transfer, char* errbuf) {
  const HttpSettings& s = impl.settings;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (!impl.ca_blob.empty()) {
    curl_blob blob{const_cast<char*>(impl.ca_blob.data()), impl.ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (impl.connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, impl.connect_to);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (transfer.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }

  switch (request.method) {
    case Method::Get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
    case Method::Post: curl_easy_setopt(h, CURLOPT_POST, 1L); break;
    default: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method).data()); break;
  }
  if (request.body || request.method == Method::Post || request.method == Method::Put ||
      request.method == Method::Patch) {
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  for (const Header& header : request.headers) {
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl would add a form content type to every body and an
  // "Expect: 100-continue" round trip to larger ones; neither is ours.
  if (!request.has_header("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
}

// Runs one transfer on a pooled handle and gives the handle back. An error
// here means nothing was sent; the transfer's own outcome is the code.
std::expected<CURLcode, TransportError> perform(HttpClient::Impl& impl, const HttpRequest& request,
                                                Transfer& transfer, char* errbuf) {
  if (request.build_error) return std::unexpected(*request.build_error);
  CURL* h = impl.acquire();
  if (h == nullptr) {
    return std::unexpected(TransportError{TransportError::Kind::Builder, request.url, {"curl_easy_init failed"}, 0});
  }
  curl_slist* list = nullptr;
  prepare(h, impl, request, list, transfer, errbuf);
  const CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  impl.release(h);
  curl_slist_free_all(list);
  return code;
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpSettings& HttpClient::settings() const { return impl_->settings; }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpSettings settings) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(std::string("curl_share_init failed"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  for (const auto& mapping : impl->settings.connect_to) {
    impl->connect_to = curl_slist_append(impl->connect_to, mapping.c_str());
  }
  if (impl->settings.extra_ca_file) {
    // libcurl takes one CA source; the system store and the extra CA go in
    // together so that adding one never drops the other.
    std::string bundle;
    CURL* probe = curl_easy_init();
    const char* default_ca = nullptr;
    if (probe != nullptr) curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_ca);
    std::filesystem::path system_path = default_ca != nullptr ? default_ca : std::string(k_system_ca_bundle);
    if (probe != nullptr) curl_easy_cleanup(probe);
    if (auto system = fs::read_file(system_path)) bundle = std::move(*system);
    auto extra = fs::read_file(*impl->settings.extra_ca_file);
    if (!extra) {
      return std::unexpected(
          fmt::format("read {}: {}", impl->settings.extra_ca_file->string(), extra.error().message));
    }
    if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
    bundle += *extra;
    impl->ca_blob = std::move(bundle);
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) const {
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {};
  const auto performed = perform(*impl_, request, transfer, errbuf);
  if (!performed) return std::unexpected(performed.error());
  const CURLcode code = *performed;

  if (code != CURLE_OK && !(transfer.head_done && classify(code, true) == TransportError::Kind::Body)) {
    return std::unexpected(make_error(code, transfer.head_done, request, errbuf));
  }
  HttpResponse response;
  response.status = transfer.status;
  response.headers = std::move(transfer.headers);
  if (code != CURLE_OK) {
    response.body = std::unexpected(make_error(code, true, request, errbuf));
  } else {
    response.body = decode_body_text(transfer.body, response.header("content-type").value_or(""));
  }
  return response;
}

std::expected<StreamEnd, TransportError> HttpClient::stream(const HttpRequest& request, const StreamHandler& handler,
                                                            const std::atomic<bool>* cancel) const {
  static const std::atomic<bool> never{false};
  Transfer transfer;
  transfer.handler = &handler;
  transfer.cancel = cancel != nullptr ? cancel : &never;
  char errbuf[CURL_ERROR_SIZE] = {};
  const auto performed = perform(*impl_, request, transfer, errbuf);
  if (!performed) return std::unexpected(performed.error());
  const CURLcode code = *performed;

  if (transfer.cancelled) return StreamEnd::Cancelled;
  if (transfer.stopped) return StreamEnd::Stopped;
  if (code != CURLE_OK) return std::unexpected(make_error(code, transfer.head_done, request, errbuf));
  if (!transfer.report_head()) return StreamEnd::Stopped;
  return StreamEnd::Complete;
}

}  // namespace tallowmere::backend
