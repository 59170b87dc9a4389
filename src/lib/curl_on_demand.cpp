// libcurl, opened the first time the program uses it instead of at exec.
//
// Loading libcurl and the dozen libraries it pulls in (TLS, LDAP, SSH, SASL,
// RTMP, Kerberos ...) costs about 20 ms of symbol binding before main, and
// everything before main is on the way to the first page: the web process
// starts only once GTK, the web context and the first view exist. The first
// request is made during setup, while the web process is still starting, so
// opening the library then costs the start nothing.
//
// These are the libcurl entry points the program calls; each opens the
// library once and forwards to it. A missing library fails the calls the
// way libcurl reports failures (null handles, CURLE_FAILED_INIT), which the
// callers already handle.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <string>
#include <tuple>

#include "util/on_demand.h"

namespace {

constexpr const char* k_soname = "libcurl.so.4";

struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  bool ok = false;
  std::string failure;
};

Curl open_curl() {
  Curl c;
  std::tie(c.ok, c.failure) = tallowmere::on_demand::open_for_good(k_soname, [&](void* library) {
    using tallowmere::on_demand::bind;
    return bind(library, "curl_global_init", c.global_init) && bind(library, "curl_easy_init", c.easy_init) &&
         bind(library, "curl_easy_setopt", c.easy_setopt) && bind(library, "curl_easy_perform", c.easy_perform) &&
         bind(library, "curl_easy_getinfo", c.easy_getinfo) && bind(library, "curl_easy_reset", c.easy_reset) &&
         bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
         bind(library, "curl_easy_strerror", c.easy_strerror) && bind(library, "curl_share_init", c.share_init) &&
         bind(library, "curl_share_setopt", c.share_setopt) &&
         bind(library, "curl_share_cleanup", c.share_cleanup) &&
         bind(library, "curl_slist_append", c.slist_append) &&
         bind(library, "curl_slist_free_all", c.slist_free_all) &&
         bind(library, "curl_easy_pause", c.easy_pause) && bind(library, "curl_multi_init", c.multi_init) &&
         bind(library, "curl_multi_setopt", c.multi_setopt) &&
         bind(library, "curl_multi_add_handle", c.multi_add_handle) &&
         bind(library, "curl_multi_remove_handle", c.multi_remove_handle) &&
         bind(library, "curl_multi_socket_action", c.multi_socket_action) &&
         bind(library, "curl_multi_info_read", c.multi_info_read) &&
         bind(library, "curl_multi_cleanup", c.multi_cleanup) && bind(library, "curl_url", c.url) &&
         bind(library, "curl_url_set", c.url_set) && bind(library, "curl_url_get", c.url_get) &&
         bind(library, "curl_url_cleanup", c.url_cleanup) && bind(library, "curl_free", c.free);
  });
  return c;
}

const Curl& curl() {
  static const Curl c = open_curl();
  static std::atomic<bool> reported{false};
  tallowmere::on_demand::report_unopened_once(reported, c.ok, "libcurl could not be opened; no service can be reached",
                                       k_soname, c.failure);
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& c = curl();
  return c.ok ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const auto& c = curl();
  return c.ok ? c.easy_init() : nullptr;
}

// The option's number says the type of its one argument.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto& c = curl();
  if (!c.ok) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = c.easy_setopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = c.easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    // Data, string, list, callback and blob pointers alike.
    result = c.easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  const auto& c = curl();
  return c.ok ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto& c = curl();
  if (!c.ok) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return c.easy_getinfo(handle, info, out);
}

void curl_easy_reset(CURL* handle) {
  const auto& c = curl();
  if (c.ok) c.easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
  const auto& c = curl();
  if (c.ok) c.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& c = curl();
  return c.ok ? c.easy_strerror(code) : "libcurl could not be opened";
}

CURLSH* curl_share_init(void) {
  const auto& c = curl();
  return c.ok ? c.share_init() : nullptr;
}

// Sharing and unsharing take a lock-data number; the rest a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto& c = curl();
  if (!c.ok) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode result;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    result = c.share_setopt(share, option, va_arg(args, int));
  } else {
    result = c.share_setopt(share, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto& c = curl();
  return c.ok ? c.share_cleanup(share) : CURLSHE_INVALID;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const auto& c = curl();
  return c.ok ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  const auto& c = curl();
  if (c.ok) c.slist_free_all(list);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const auto& c = curl();
  return c.ok ? c.easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init(void) {
  const auto& c = curl();
  return c.ok ? c.multi_init() : nullptr;
}

// As with curl_easy_setopt, the option's number says the argument's type.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const auto& c = curl();
  if (!c.ok) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  CURLMcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = c.multi_setopt(multi, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T) {
    result = c.multi_setopt(multi, option, va_arg(args, curl_off_t));
  } else {
    result = c.multi_setopt(multi, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const auto& c = curl();
  return c.ok ? c.multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const auto& c = curl();
  return c.ok ? c.multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  const auto& c = curl();
  return c.ok ? c.multi_socket_action(multi, socket, events, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const auto& c = curl();
  return c.ok ? c.multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto& c = curl();
  return c.ok ? c.multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLU* curl_url(void) {
  const auto& c = curl();
  return c.ok ? c.url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  const auto& c = curl();
  return c.ok ? c.url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  const auto& c = curl();
  return c.ok ? c.url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  const auto& c = curl();
  if (c.ok) c.url_cleanup(url);
}

void curl_free(void* p) {
  const auto& c = curl();
  if (c.ok) c.free(p);
}

}  // extern "C"
