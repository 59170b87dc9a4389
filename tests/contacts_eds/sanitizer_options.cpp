// GLib and the address-book libraries are built without frame pointers: the
// fast unwinder stops at g_malloc0, so anything they leaked would show no
// frame saying which call of ours led to it. This program records its
// allocations with the full unwinder instead; it spends its time waiting on
// the service, not allocating.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
#endif
