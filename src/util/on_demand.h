// Libraries opened the first time the program uses them instead of at exec:
// what their forwarding entry points share.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <utility>

#include "util/log.h"

namespace tallowmere::on_demand {

// Looks one entry point up in an open library.
template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

// Opens a library by its soname for the life of the process and binds its
// entry points with `bind_all(handle)`. Gives whether it is usable and, when
// not, why.
template <class BindAll>
std::pair<bool, std::string> open_for_good(const char* soname, BindAll bind_all) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return {false, why ? why : "unknown error"};
  }
  if (!bind_all(library)) return {false, "an entry point the program needs is missing"};
  return {true, std::string()};
}

// Logs once that a library could not be opened. Called outside the
// library's own initialisation: a log hook may itself end up needing the
// library, and must find it already settled.
inline void report_unopened_once(std::atomic<bool>& reported, bool ok, std::string_view message, const char* soname,
                                 const std::string& failure) {
  if (ok || reported.exchange(true)) return;
  log::error("tallowmere_lib", message, {{"library", soname}, {"error", failure}});
}

}  // namespace tallowmere::on_demand
