#include "backend/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "backend/http_in_transfer.h"
#include "util/reactor.h"
#include "util/fiber.h"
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

namespace {

// decode_body_text for a body the caller gives up: valid UTF-8 (the usual
// case) is moved, not copied.
std::string decode_owned_body(std::string&& bytes, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  const bool utf8 = charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8");
  if (utf8 && is_valid_utf8(bytes)) return std::move(bytes);
  return decode_body_text(bytes, content_type);
}

}  // namespace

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

namespace {

struct Xfer;

}  // namespace

// A call from a task of the runtime runs on the libcurl multi handle of the
// worker thread the task belongs to, driven by that worker's reactor
// (util/reactor.h): the task parks and gives the thread back, and the reply
// wakes that same thread, which runs the task on. No other thread takes part
// in the call, so it costs the one wake-up a blocking call costs. A call from
// any other thread runs on that thread with an easy handle of its own pool,
// as a blocking call. The two kinds of pool keep their connections apart.
struct HttpClient::Impl {
  HttpSettings settings;
  std::string ca_blob;  // system store plus the extra CA, when one is set
  curl_slist* connect_to = nullptr;

  // The blocking pool: handles, connections, DNS and TLS sessions shared
  // across the threads that call.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex thread_idle_mutex;
  std::vector<CURL*> thread_idle;

  CURL* acquire_blocking() {
    {
      std::lock_guard lock(thread_idle_mutex);
      if (!thread_idle.empty()) {
        CURL* h = thread_idle.back();
        thread_idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h != nullptr && share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
    return h;
  }

  void release_blocking(CURL* h) {
    // Options go; the shared pool, DNS and TLS caches stay attached.
    curl_easy_reset(h);
    std::lock_guard lock(thread_idle_mutex);
    thread_idle.push_back(h);
  }

  // Handles for the workers' multi handles; these carry no share, since a
  // multi handle keeps its own connections.
  std::mutex worker_idle_mutex;
  std::vector<CURL*> worker_idle;

  CURL* acquire_for_worker() {
    {
      std::lock_guard lock(worker_idle_mutex);
      if (!worker_idle.empty()) {
        CURL* h = worker_idle.back();
        worker_idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release_for_worker(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(worker_idle_mutex);
    worker_idle.push_back(h);
  }

  ~Impl();
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

// What one transfer collects. Written by libcurl's callbacks on the thread
// that drives it; read by the caller once the transfer is done (or, for a stream's
// head, once head_ready is set under the Xfer's mutex; nothing in here
// changes after that but the body).
struct Transfer {
  CURL* handle = nullptr;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;  // the final reply's header block has ended
  bool following = false;  // curl will follow this reply's redirect
  std::string body;
  std::optional<std::size_t> max_body;  // send(): the cap of this reply's body
  bool too_large = false;
  std::optional<std::string> refused_redirect;  // why a redirect was not followed
  bool sensitive = false;  // carries a credential or a body
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
};

// One transfer. A task waits on `waiter` until its worker's callbacks say
// (under `mutex`) that there is something for it.
struct WorkerMulti;

struct Xfer {
  const HttpRequest* request = nullptr;  // the caller's; it outlives the transfer
  HttpClient::Impl* client = nullptr;    // on a worker: whose handle pool
  WorkerMulti* multi = nullptr;          // on a worker: which multi handle runs it
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  bool streaming = false;
  std::shared_ptr<fiber::Parker> waiter;
  // A blocking stream hands its pieces to the handler from libcurl's
  // callbacks, on the calling thread.
  const StreamHandler* direct = nullptr;
  bool head_reported = false;
  bool stopped = false;

  bool report_head() {
    if (head_reported) return true;
    head_reported = true;
    if (direct != nullptr && direct->on_head && !direct->on_head(t.status, t.headers)) {
      stopped = true;
      return false;
    }
    return true;
  }

  std::mutex mutex;  // guards what follows
  bool done = false;
  CURLcode code = CURLE_OK;
  bool aborted = false;      // ended by the caller
  bool head_ready = false;   // stream: the final head is in
  std::string pending;       // stream: body not yet handed over
  bool paused = false;       // stream: libcurl holds data until `pending` drains

  void wake() {
    if (waiter) waiter->unpark();
  }
};

// A stream's body is handed over in pieces; while this much waits for the
// caller, libcurl holds the rest (and stops reading the socket).
constexpr std::size_t k_stream_buffer = 1u << 20;

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> url_parts(CURLU* url) {
  UrlParts parts;
  char* part = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
  parts.scheme = ascii_lower(part);
  curl_free(part);
  if (curl_url_get(url, CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
  parts.host = ascii_lower(part);
  curl_free(part);
  if (curl_url_get(url, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  parts.port = part;
  curl_free(part);
  return parts;
}

// Why a redirect from `from` to `location` must not be followed, or nothing
// when it may be. A redirect never goes from https to http; a request that
// carries a credential or a body (a token, a code, a message) follows only
// within its own host and port, or from http to https on the same host.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view location, bool sensitive) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::string("redirect target could not be read");
  std::optional<std::string> refusal;
  const std::string from_text(from);
  const std::string location_text(location);
  std::optional<UrlParts> source, target;
  if (curl_url_set(url, CURLUPART_URL, from_text.c_str(), 0) == CURLUE_OK) source = url_parts(url);
  // Set on a URL that is already there, a relative location is resolved
  // against it.
  if (source && curl_url_set(url, CURLUPART_URL, location_text.c_str(), 0) == CURLUE_OK) target = url_parts(url);
  curl_url_cleanup(url);
  if (!source || !target) return std::string("redirect target could not be read");
  if (source->scheme == "https" && target->scheme != "https") {
    return fmt::format("refused a redirect from https to {}", target->scheme);
  }
  if (!sensitive) return std::nullopt;
  const bool same_origin = source->scheme == target->scheme && source->host == target->host && source->port == target->port;
  const bool upgrade = source->scheme == "http" && target->scheme == "https" && source->host == target->host;
  if (same_origin || upgrade) return std::nullopt;
  return std::string("refused a redirect to another host or port for a request that carries credentials or a body");
}

bool carries_secret_or_body(const HttpRequest& request) {
  if (request.body) return true;
  if (request.method == Method::Post || request.method == Method::Put || request.method == Method::Patch) return true;
  return std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) { return h.sensitive; });
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::size_t> content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-length")) continue;
    std::size_t n = 0;
    if (value.empty() || value.size() > 18) return std::nullopt;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Xfer*>(user);
  Transfer* t = &x->t;
  const std::size_t n = size * count;
  // Trailers after the final head change nothing a caller has seen.
  if (t->head_done) return n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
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
    if (t->status < 200) return n;  // an interim reply; the real one follows
    std::optional<std::string> location;
    for (const auto& [name, value] : t->headers) {
      if (iequals(name, "location")) {
        location = value;
        break;
      }
    }
    if (is_redirect_status(t->status) && location) {
      const char* current = nullptr;
      curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &current);
      auto refusal = redirect_refusal(current != nullptr ? current : x->request->url, *location, t->sensitive);
      if (refusal) {
        t->refused_redirect = std::move(refusal);
        return 0;
      }
      t->following = true;
      return n;
    }
    t->head_done = true;
    if (!x->streaming) {
      const bool success = t->status >= 200 && t->status <= 299;
      if (!success) t->max_body = std::min(t->max_body.value_or(k_max_error_body), k_max_error_body);
      if (auto length = content_length(t->headers); length && (!t->max_body || *length <= *t->max_body)) {
        // One allocation of the right size instead of a doubling series.
        t->body.reserve(std::min<std::size_t>(*length, std::size_t{1} << 30));
      }
    } else if (x->direct != nullptr) {
      if (!x->report_head()) return 0;
    } else {
      {
        std::lock_guard lock(x->mutex);
        x->head_ready = true;
      }
      x->wake();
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
  auto* x = static_cast<Xfer*>(user);
  Transfer* t = &x->t;
  const std::size_t n = size * count;
  if (t->following) return n;  // the body of a redirect is not ours
  if (!x->streaming) {
    if (t->max_body && t->body.size() + n > *t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }
  if (x->direct != nullptr) {
    if (!x->report_head()) return 0;
    if (x->direct->on_chunk && !x->direct->on_chunk(std::string_view(data, n))) {
      x->stopped = true;
      return 0;
    }
    return n;
  }
  {
    std::lock_guard lock(x->mutex);
    if (x->aborted) return 0;
    if (x->pending.size() >= k_stream_buffer) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    x->pending.append(data, n);
  }
  x->wake();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Xfer*>(user);
  if (x->t.cancel != nullptr && x->t.cancel->load(std::memory_order_relaxed)) {
    x->t.cancelled = true;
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

TransportError make_error(CURLcode code, const Xfer& x) {
  const Transfer& t = x.t;
  TransportError e;
  e.url = x.request->url;
  e.curl_code = static_cast<int>(code);
  if (t.refused_redirect) {
    e.kind = TransportError::Kind::Redirect;
    e.causes.push_back(*t.refused_redirect);
    return e;
  }
  if (t.too_large) {
    e.kind = TransportError::Kind::Body;
    e.causes.push_back(fmt::format("reply body larger than {} bytes", t.max_body.value_or(0)));
    return e;
  }
  e.kind = classify(code, t.head_done);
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
  if (x.errbuf[0] != '\0') {
    e.causes.emplace_back(x.errbuf);
    // An operating-system timeout underneath (a send or receive that timed
    // out) makes the whole error a timeout, as a time limit of ours would.
    const std::string lower = ascii_lower(x.errbuf);
    if (e.kind == TransportError::Kind::Request && lower.find("timed out") != std::string::npos) {
      e.kind = TransportError::Kind::Timeout;
    }
  }
  return e;
}

// Sets the options of one request on a clean handle.
void prepare(CURL* h, const HttpClient::Impl& impl, Xfer& x) {
  const HttpSettings& s = impl.settings;
  const HttpRequest& request = *x.request;
  x.t.handle = h;
  x.t.sensitive = carries_secret_or_body(request);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &x);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (request.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(request.timeout->count(), 1)));
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  if (!impl.ca_blob.empty()) {
    curl_blob blob{const_cast<char*>(impl.ca_blob.data()), impl.ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (impl.connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, impl.connect_to);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (x.t.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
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
    x.list = curl_slist_append(x.list, line.c_str());
  }
  // libcurl would add a form content type to every body and an
  // "Expect: 100-continue" round trip to larger ones; neither is ours.
  if (!request.has_header("Content-Type")) x.list = curl_slist_append(x.list, "Content-Type:");
  x.list = curl_slist_append(x.list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.list);
}

// The multi handle of one worker thread of the runtime, shared by every
// client's calls from the tasks of that worker and driven by its reactor.
// It lives as long as the worker and is cleaned up on its thread.
struct WorkerMulti {
  Reactor* reactor = nullptr;
  CURLM* multi = nullptr;
  Reactor::TimerId timer = 0;
  std::unordered_set<int> watched;

  ~WorkerMulti() {
    // Nothing is in flight: a worker ends only once all its tasks have.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (timer != 0) reactor->cancel(timer);
    for (int fd : watched) reactor->unwatch(fd);
  }

  void drive(curl_socket_t socket, int flags);
  void finish(CURL* h, CURLcode code);
};

int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* wm = static_cast<WorkerMulti*>(user);
  if (what == CURL_POLL_REMOVE) {
    wm->reactor->unwatch(socket);
    wm->watched.erase(socket);
    return 0;
  }
  int events = 0;
  if (what & CURL_POLL_IN) events |= Reactor::k_readable;
  if (what & CURL_POLL_OUT) events |= Reactor::k_writable;
  wm->watched.insert(socket);
  wm->reactor->watch(socket, events, [wm, socket](int ready) {
    int flags = 0;
    if (ready & Reactor::k_readable) flags |= CURL_CSELECT_IN;
    if (ready & Reactor::k_writable) flags |= CURL_CSELECT_OUT;
    if (ready & Reactor::k_error) flags |= CURL_CSELECT_ERR;
    wm->drive(socket, flags);
  });
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto* wm = static_cast<WorkerMulti*>(user);
  if (wm->timer != 0) wm->reactor->cancel(wm->timer);
  wm->timer = 0;
  if (timeout_ms >= 0) {
    wm->timer = wm->reactor->call_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), [wm] {
      wm->timer = 0;
      wm->drive(CURL_SOCKET_TIMEOUT, 0);
    });
  }
  return 0;
}

void WorkerMulti::drive(curl_socket_t socket, int flags) {
  int running = 0;
  curl_multi_socket_action(multi, socket, flags, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
  }
}

void WorkerMulti::finish(CURL* h, CURLcode code) {
  Xfer* x = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &x);
  curl_multi_remove_handle(multi, h);
  if (x == nullptr) return;
  x->t.handle = nullptr;
  x->client->release_for_worker(h);
  curl_slist_free_all(x->list);
  x->list = nullptr;
  {
    std::lock_guard lock(x->mutex);
    x->done = true;
    x->code = code;
  }
  x->wake();
}

// The calling worker's multi handle, made on first use and kept by the
// worker's reactor until the worker ends; null outside a worker of the
// runtime.
WorkerMulti* worker_multi() {
  Reactor* reactor = Reactor::current();
  if (reactor == nullptr) return nullptr;
  static const char k_key = 0;
  std::shared_ptr<void>& slot = reactor->attachment(&k_key);
  if (!slot) {
    auto made = std::make_shared<WorkerMulti>();
    made->reactor = reactor;
    made->multi = curl_multi_init();
    if (made->multi == nullptr) return nullptr;
    curl_multi_setopt(made->multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
    curl_multi_setopt(made->multi, CURLMOPT_SOCKETDATA, made.get());
    curl_multi_setopt(made->multi, CURLMOPT_TIMERFUNCTION, &on_timer);
    curl_multi_setopt(made->multi, CURLMOPT_TIMERDATA, made.get());
    slot = std::move(made);
  }
  return static_cast<WorkerMulti*>(slot.get());
}

// A whole transfer on the calling thread.
CURLcode perform_blocking(HttpClient::Impl& impl, Xfer& x) {
  CURL* h = impl.acquire_blocking();
  if (h == nullptr) return CURLE_FAILED_INIT;
  prepare(h, impl, x);
  const CURLcode code = curl_easy_perform(h);
  impl.release_blocking(h);
  curl_slist_free_all(x.list);
  x.list = nullptr;
  x.done = true;
  x.code = code;
  return code;
}

// Starts a transfer on the calling task's worker; the task then parks until
// the worker has something for it (wait_done, or the stream's loop).
void begin_on_worker(HttpClient::Impl& impl, WorkerMulti& wm, Xfer& x) {
  x.client = &impl;
  x.multi = &wm;
  x.waiter = fiber::Parker::current();
  CURL* h = impl.acquire_for_worker();
  if (h == nullptr) {
    x.done = true;
    x.code = CURLE_FAILED_INIT;
    return;
  }
  prepare(h, impl, x);
  if (curl_multi_add_handle(wm.multi, h) != CURLM_OK) {
    x.t.handle = nullptr;
    impl.release_for_worker(h);
    curl_slist_free_all(x.list);
    x.list = nullptr;
    x.done = true;
    x.code = CURLE_FAILED_INIT;
    return;
  }
  // The request goes out now rather than at the worker's next look at its
  // reactor (the task is never inside a reactor callback, so this is no
  // reentry into libcurl).
  wm.drive(CURL_SOCKET_TIMEOUT, 0);
}

// Ends a transfer of this worker before its end (a stream its caller left).
void abort_on_worker(Xfer& x) {
  {
    std::lock_guard lock(x.mutex);
    if (x.done) return;
    x.aborted = true;
  }
  if (x.t.handle != nullptr) x.multi->finish(x.t.handle, CURLE_ABORTED_BY_CALLBACK);
}

void wait_done(Xfer& x) {
  std::unique_lock lock(x.mutex);
  while (!x.done) {
    lock.unlock();
    x.waiter->park();
    lock.lock();
  }
}

}  // namespace

HttpClient::Impl::~Impl() {
  for (CURL* h : worker_idle) curl_easy_cleanup(h);
  for (CURL* h : thread_idle) curl_easy_cleanup(h);
  if (share != nullptr) curl_share_cleanup(share);
  curl_slist_free_all(connect_to);
}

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
  if (request.build_error) return std::unexpected(*request.build_error);
  auto x = std::make_unique<Xfer>();
  x->request = &request;
  x->t.max_body = request.max_body;
  WorkerMulti* wm = fiber::in_fiber() ? worker_multi() : nullptr;
  if (wm != nullptr) {
    begin_on_worker(*impl_, *wm, *x);
    wait_done(*x);
  } else {
    perform_blocking(*impl_, *x);
  }
  const CURLcode code = x->code;
  const Transfer& t = x->t;

  // A request's own time limit that runs out while the body arrives cuts
  // the body off: the reply itself came.
  const bool body_timed_out = request.timeout && code == CURLE_OPERATION_TIMEDOUT;
  const bool body_failed_only = t.head_done && !t.refused_redirect &&
                                (t.too_large || body_timed_out || classify(code, true) == TransportError::Kind::Body);
  if (code != CURLE_OK && !body_failed_only) return std::unexpected(make_error(code, *x));
  HttpResponse response;
  response.status = t.status;
  response.headers = std::move(x->t.headers);
  if (code != CURLE_OK) {
    response.body = std::unexpected(make_error(code, *x));
  } else {
    std::string content_type;
    for (const auto& [name, value] : response.headers) {
      if (iequals(name, "content-type")) {
        content_type = value;
        break;
      }
    }
    response.body = decode_owned_body(std::move(x->t.body), content_type);
  }
  return response;
}

namespace {
// Set by stream_in_transfer for the one stream call it makes, and taken by
// that call before anything can park the calling task (and let another
// task run on this thread).
thread_local bool t_next_stream_in_transfer = false;
}  // namespace

std::expected<StreamEnd, TransportError> stream_in_transfer(const HttpClient& client, const HttpRequest& request,
                                                            const StreamHandler& handler,
                                                            const std::atomic<bool>* cancel) {
  t_next_stream_in_transfer = true;
  return client.stream(request, handler, cancel);
}

std::expected<StreamEnd, TransportError> HttpClient::stream(const HttpRequest& request, const StreamHandler& handler,
                                                            const std::atomic<bool>* cancel) const {
  const bool in_transfer = std::exchange(t_next_stream_in_transfer, false);
  if (request.build_error) return std::unexpected(*request.build_error);
  static const std::atomic<bool> never{false};
  WorkerMulti* wm = fiber::in_fiber() ? worker_multi() : nullptr;
  if (wm == nullptr) {
    Xfer x;
    x.request = &request;
    x.streaming = true;
    x.direct = &handler;
    x.t.cancel = cancel != nullptr ? cancel : &never;
    const CURLcode code = perform_blocking(*impl_, x);
    if (x.t.cancelled) return StreamEnd::Cancelled;
    if (x.stopped) return StreamEnd::Stopped;
    if (code != CURLE_OK) return std::unexpected(make_error(code, x));
    if (!x.report_head()) return StreamEnd::Stopped;
    return StreamEnd::Complete;
  }
  auto x = std::make_unique<Xfer>();
  x->request = &request;
  x->streaming = true;
  x->t.cancel = cancel != nullptr ? cancel : &never;
  if (in_transfer) {
    x->direct = &handler;
    begin_on_worker(*impl_, *wm, *x);
    bool aborted = false;
    std::unique_lock lock(x->mutex);
    while (!x->done) {
      lock.unlock();
      // As below: the cancel flag is looked at at least once a second.
      x->waiter->park_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      lock.lock();
      if (!x->done && cancel != nullptr && cancel->load()) {
        lock.unlock();
        abort_on_worker(*x);
        aborted = true;
        break;
      }
    }
    if (lock.owns_lock()) lock.unlock();
    if (aborted || x->t.cancelled) return StreamEnd::Cancelled;
    if (x->stopped) return StreamEnd::Stopped;
    if (x->code != CURLE_OK) return std::unexpected(make_error(x->code, *x));
    if (!x->report_head()) return StreamEnd::Stopped;
    return StreamEnd::Complete;
  }
  begin_on_worker(*impl_, *wm, *x);
  bool head_reported = false;
  std::optional<StreamEnd> early;  // the caller ended the transfer

  // On this thread, which owns the transfer: no waiting for anyone.
  auto end_transfer = [&](StreamEnd why) {
    early = why;
    abort_on_worker(*x);
  };
  auto report_head = [&] {
    if (head_reported) return true;
    head_reported = true;
    return !handler.on_head || handler.on_head(x->t.status, x->t.headers);
  };

  std::unique_lock lock(x->mutex);
  while (true) {
    while (!x->done && (!x->head_ready || head_reported) && x->pending.empty()) {
      lock.unlock();
      // The cancel flag is set by whoever wants the stream gone, without
      // telling us: look at it at least once a second while nothing comes.
      x->waiter->park_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      lock.lock();
      if (!x->done && cancel != nullptr && cancel->load()) break;
    }
    if (!x->done && cancel != nullptr && cancel->load()) {
      lock.unlock();
      end_transfer(StreamEnd::Cancelled);
      break;
    }
    const bool head = x->head_ready && !head_reported;
    std::string chunk;
    chunk.swap(x->pending);
    const bool resume_reading = std::exchange(x->paused, false);
    const bool finished = x->done;
    lock.unlock();

    // May hand over held data at once, through on_body: not under the lock.
    if (resume_reading && x->t.handle != nullptr) curl_easy_pause(x->t.handle, CURLPAUSE_CONT);
    if (head && !report_head()) {
      if (!finished) end_transfer(StreamEnd::Stopped);
      early = StreamEnd::Stopped;
      break;
    }
    if (!chunk.empty() && handler.on_chunk && !handler.on_chunk(chunk)) {
      if (!finished) end_transfer(StreamEnd::Stopped);
      early = StreamEnd::Stopped;
      break;
    }
    lock.lock();
    if (finished && x->pending.empty()) break;
  }
  if (lock.owns_lock()) lock.unlock();

  if (early) return *early;
  if (x->t.cancelled) return StreamEnd::Cancelled;
  const CURLcode code = x->code;
  if (code != CURLE_OK) return std::unexpected(make_error(code, *x));
  if (!report_head()) return StreamEnd::Stopped;
  return StreamEnd::Complete;
}

}  // namespace tallowmere::backend
