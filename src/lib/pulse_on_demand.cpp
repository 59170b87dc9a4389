// The PulseAudio client libraries, opened the first time the program uses
// them instead of at exec.
//
// libpulse-simple brings libpulse, its common part and the sound-file
// libraries (FLAC, Vorbis, Opus, MP3 ...) with it: about 10 ms of symbol
// binding before main, on the way to the first page. The microphone is first
// asked about during setup, while the web process is still starting.
//
// These are the entry points the program calls; each opens the libraries
// once and forwards to them. A missing library fails the calls the way the
// libraries report failures (null objects, negative results, an error
// text), which the callers already handle.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/simple.h>

#include <atomic>
#include <string>
#include <tuple>

#include "util/on_demand.h"

namespace {

// libpulse-simple depends on libpulse: one handle reaches both.
constexpr const char* k_soname = "libpulse-simple.so.0";

// Holds the library's real functions. The program defines functions of the same names below, so
// those wrappers must call through these pointers; calling the plain name would lead back into the
// wrapper. A new entry point needs a field here, a bind line in open_pulse and a wrapper.
struct Pulse {
  // Taking the type from the header's declaration keeps each pointer in step with the signature
  // the callers compile against.
  decltype(&::pa_mainloop_new) mainloop_new = nullptr;
  decltype(&::pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&::pa_mainloop_iterate) mainloop_iterate = nullptr;
  decltype(&::pa_mainloop_free) mainloop_free = nullptr;
  decltype(&::pa_context_new) context_new = nullptr;
  decltype(&::pa_context_connect) context_connect = nullptr;
  decltype(&::pa_context_get_state) context_get_state = nullptr;
  decltype(&::pa_context_errno) context_errno = nullptr;
  decltype(&::pa_context_disconnect) context_disconnect = nullptr;
  decltype(&::pa_context_unref) context_unref = nullptr;
  decltype(&::pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&::pa_context_get_source_info_by_name) context_get_source_info_by_name = nullptr;
  decltype(&::pa_operation_get_state) operation_get_state = nullptr;
  decltype(&::pa_operation_unref) operation_unref = nullptr;
  decltype(&::pa_sample_format_to_string) sample_format_to_string = nullptr;
  decltype(&::pa_sample_spec_valid) sample_spec_valid = nullptr;
  decltype(&::pa_usec_to_bytes) usec_to_bytes = nullptr;
  decltype(&::pa_strerror) strerror = nullptr;
  decltype(&::pa_simple_new) simple_new = nullptr;
  decltype(&::pa_simple_read) simple_read = nullptr;
  decltype(&::pa_simple_free) simple_free = nullptr;
  // The wrappers test this one flag instead of their own pointer, so the library is used as a
  // whole or not at all.
  bool ok = false;
  std::string failure;
};

// Binds every pointer in one go, so a missing symbol shows at the first use of any entry point and
// not later in the middle of a recording.
Pulse open_pulse() {
  Pulse p;
  std::tie(p.ok, p.failure) = tallowmere::on_demand::open_for_good(k_soname, [&](void* library) {
    using tallowmere::on_demand::bind;
    // The chain stops at the first name that does not bind, which leaves the later pointers null.
    // Each string must match its field, since the field's type cannot reveal a wrong name.
    return bind(library, "pa_mainloop_new", p.mainloop_new) &&
         bind(library, "pa_mainloop_get_api", p.mainloop_get_api) &&
         bind(library, "pa_mainloop_iterate", p.mainloop_iterate) &&
         bind(library, "pa_mainloop_free", p.mainloop_free) && bind(library, "pa_context_new", p.context_new) &&
         bind(library, "pa_context_connect", p.context_connect) &&
         bind(library, "pa_context_get_state", p.context_get_state) &&
         bind(library, "pa_context_errno", p.context_errno) &&
         bind(library, "pa_context_disconnect", p.context_disconnect) &&
         bind(library, "pa_context_unref", p.context_unref) &&
         bind(library, "pa_context_get_server_info", p.context_get_server_info) &&
         bind(library, "pa_context_get_source_info_by_name", p.context_get_source_info_by_name) &&
         bind(library, "pa_operation_get_state", p.operation_get_state) &&
         bind(library, "pa_operation_unref", p.operation_unref) &&
         bind(library, "pa_sample_format_to_string", p.sample_format_to_string) &&
         bind(library, "pa_sample_spec_valid", p.sample_spec_valid) &&
         bind(library, "pa_usec_to_bytes", p.usec_to_bytes) && bind(library, "pa_strerror", p.strerror) &&
         bind(library, "pa_simple_new", p.simple_new) && bind(library, "pa_simple_read", p.simple_read) &&
         bind(library, "pa_simple_free", p.simple_free);
  });
  return p;
}

// Every wrapper goes through here, so whichever entry point is called first opens the library.
const Pulse& pulse() {
  // Initialization of a local static runs once even when several threads arrive together; the
  // others wait for it. A failed open is kept as well: it is not tried again until the program
  // restarts.
  static const Pulse p = open_pulse();
  // Atomic because wrappers may be called from different threads, and this flag is shared by all
  // of them.
  static std::atomic<bool> reported{false};
  tallowmere::on_demand::report_unopened_once(reported, p.ok, "the PulseAudio libraries could not be opened; no microphone",
                                       k_soname, p.failure);
  return p;
}

// A constant with static lifetime, so pa_strerror can hand it out without the caller having to
// free it.
constexpr const char* k_unavailable = "the PulseAudio libraries could not be opened";

}  // namespace

extern "C" {

// Null is also how the library reports that no main loop could be made.
pa_mainloop* pa_mainloop_new(void) {
  const auto& p = pulse();
  return p.ok ? p.mainloop_new() : nullptr;
}

pa_mainloop_api* pa_mainloop_get_api(pa_mainloop* m) {
  const auto& p = pulse();
  return p.ok ? p.mainloop_get_api(m) : nullptr;
}

// Negative means an error to callers, so a loop that iterates until failure ends. retval is left
// unwritten.
int pa_mainloop_iterate(pa_mainloop* m, int block, int* retval) {
  const auto& p = pulse();
  return p.ok ? p.mainloop_iterate(m, block, retval) : -1;
}

void pa_mainloop_free(pa_mainloop* m) {
  const auto& p = pulse();
  if (p.ok) p.mainloop_free(m);
}

pa_context* pa_context_new(pa_mainloop_api* mainloop, const char* name) {
  const auto& p = pulse();
  return p.ok ? p.context_new(mainloop, name) : nullptr;
}

int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api) {
  const auto& p = pulse();
  return p.ok ? p.context_connect(c, server, flags, api) : -1;
}

// Failed is a final state: a caller that waits for the context to become ready or fail stops
// waiting, where an earlier state such as connecting would keep it there.
pa_context_state_t pa_context_get_state(const pa_context* c) {
  const auto& p = pulse();
  return p.ok ? p.context_get_state(c) : PA_CONTEXT_FAILED;
}

// A nonzero code, so that a failed context does not come with an errno that says OK.
int pa_context_errno(const pa_context* c) {
  const auto& p = pulse();
  return p.ok ? p.context_errno(c) : PA_ERR_NOTSUPPORTED;
}

void pa_context_disconnect(pa_context* c) {
  const auto& p = pulse();
  if (p.ok) p.context_disconnect(c);
}

void pa_context_unref(pa_context* c) {
  const auto& p = pulse();
  if (p.ok) p.context_unref(c);
}

// Null means that no operation was started, so cb is not called and userdata stays untouched.
pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
  const auto& p = pulse();
  return p.ok ? p.context_get_server_info(c, cb, userdata) : nullptr;
}

pa_operation* pa_context_get_source_info_by_name(pa_context* c, const char* name, pa_source_info_cb_t cb,
                                                 void* userdata) {
  const auto& p = pulse();
  return p.ok ? p.context_get_source_info_by_name(c, name, cb, userdata) : nullptr;
}

// Cancelled ends a wait on a running operation without claiming that its result arrived, as done
// would.
pa_operation_state_t pa_operation_get_state(const pa_operation* o) {
  const auto& p = pulse();
  return p.ok ? p.operation_get_state(o) : PA_OPERATION_CANCELLED;
}

void pa_operation_unref(pa_operation* o) {
  const auto& p = pulse();
  if (p.ok) p.operation_unref(o);
}

// The library itself returns null for an invalid format, so callers must check before they print
// the text.
const char* pa_sample_format_to_string(pa_sample_format_t f) {
  const auto& p = pulse();
  return p.ok ? p.sample_format_to_string(f) : nullptr;
}

// Zero means not valid, so without the library no sample format is accepted.
int pa_sample_spec_valid(const pa_sample_spec* spec) {
  const auto& p = pulse();
  return p.ok ? p.sample_spec_valid(spec) : 0;
}

// For example, 20000 microseconds of 16-bit mono sound at 16000 Hz are 320 samples, or 640 bytes.
// Without the library the answer is 0, which a caller must not take for a usable buffer size.
size_t pa_usec_to_bytes(pa_usec_t t, const pa_sample_spec* spec) {
  const auto& p = pulse();
  return p.ok ? p.usec_to_bytes(t, spec) : 0;
}

// Without the library every code gives the same text, so the PA_ERR_NOTSUPPORTED set by other
// wrappers reads as the real cause.
const char* pa_strerror(int error) {
  const auto& p = pulse();
  return p.ok ? p.strerror(error) : k_unavailable;
}

pa_simple* pa_simple_new(const char* server, const char* name, pa_stream_direction_t dir, const char* dev,
                         const char* stream_name, const pa_sample_spec* ss, const pa_channel_map* map,
                         const pa_buffer_attr* attr, int* error) {
  const auto& p = pulse();
  if (!p.ok) {
    // The error pointer is optional in this interface, so it is tested before the write. The code
    // is set because callers look at it once they get null.
    if (error) *error = PA_ERR_NOTSUPPORTED;
    return nullptr;
  }
  return p.simple_new(server, name, dir, dev, stream_name, ss, map, attr, error);
}

int pa_simple_read(pa_simple* s, void* data, size_t bytes, int* error) {
  const auto& p = pulse();
  if (!p.ok) {
    if (error) *error = PA_ERR_NOTSUPPORTED;
    // The buffer is not written on this path, so its contents must not be used as sound after a
    // negative result.
    return -1;
  }
  return p.simple_read(s, data, bytes, error);
}

void pa_simple_free(pa_simple* s) {
  // Nothing is lost by skipping the call: without the library pa_simple_new returned null, so
  // there is no stream to free.
  const auto& p = pulse();
  if (p.ok) p.simple_free(s);
}

}  // extern "C"
