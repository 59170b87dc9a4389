// From an XTest key press to the hotkey dispatch thread's callback, paired
// in each round with a bare XInput2 listener that receives the same press on
// a connection of its own: the hook's cost is the difference. Also counts
// the allocations made on the hook thread per key transition (the hook
// procedure must make none). Needs an X server: run under
// `xvfb-run -a build/bench/bench_hotkey_latency`.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "platform/linux/hotkey_x11.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> g_hook_thread_allocs{0};

bool on_hook_thread() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
  return std::strcmp(name, "tm-hotkey-hook") == 0;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (on_hook_thread()) g_hook_thread_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The bare listener: raw key presses on the root window, timed on arrival.
class BareListener {
 public:
  BareListener() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    int op = 0, ev = 0, err = 0, major = 2, minor = 2;
    XQueryExtension(display_, "XInputExtension", &op, &ev, &err);
    XIQueryVersion(display_, &major, &minor);
    opcode_ = op;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~BareListener() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  std::atomic<long> seen{0};
  std::atomic<Clock::rep> last{0};

 private:
  void run() {
    while (!quit_.load()) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == GenericEvent && e.xcookie.extension == opcode_ && XGetEventData(display_, &e.xcookie)) {
          last.store(Clock::now().time_since_epoch().count());
          seen.fetch_add(1);
          XFreeEventData(display_, &e.xcookie);
        }
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }
  Display* display_ = nullptr;
  int opcode_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_KeyPressToDispatch(benchmark::State& state) {
  Display* injector = XOpenDisplay(nullptr);
  if (injector == nullptr) {
    state.SkipWithError("no X display (run under xvfb-run)");
    return;
  }
  BareListener bare;
  auto hook = tallowmere::platform::linux_hotkey::make_x11_hotkey_backend();
  std::atomic<long> delivered{0};
  std::atomic<long> synthesized{0};
  std::atomic<Clock::rep> delivered_at{0};
  (void)hook->set_hook_binding(tallowmere::platform::HotkeyRole::Hero, {120, 0, false, 50});  // F9
  if (!hook->start_hotkey_hook([&](const tallowmere::platform::HotkeyEvent&) {
        // A release the held-key poll made up (it looked while the real one
        // was on its way) is not a sample; the real one then finds no press.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::strcmp(name, "tm-hotkey-dispa") != 0) {
          synthesized.fetch_add(1);
          return;
        }
        delivered_at.store(Clock::now().time_since_epoch().count());
        delivered.fetch_add(1);
      })) {
    state.SkipWithError("the hook did not start");
    return;
  }
  const KeyCode f9 = XKeysymToKeycode(injector, XK_F9);
  std::vector<double> hook_us, bare_us;
  long transitions = 0, dropped = 0;
  const long allocs_before = g_hook_thread_allocs.load();
  for (auto _ : state) {
    for (const bool down : {true, false}) {
      const long want_hook = delivered.load() + 1, want_bare = bare.seen.load() + 1;
      const long made_up = synthesized.load();
      const auto sent = Clock::now();
      XTestFakeKeyEvent(injector, f9, down ? True : False, CurrentTime);
      XFlush(injector);
      const auto deadline = sent + std::chrono::seconds(5);
      while ((delivered.load() < want_hook || bare.seen.load() < want_bare) && Clock::now() < deadline &&
             synthesized.load() == made_up) {
        std::this_thread::yield();
      }
      if (synthesized.load() != made_up) {
        while (bare.seen.load() < want_bare && Clock::now() < deadline) std::this_thread::yield();
        ++dropped;
        continue;
      }
      if (delivered.load() < want_hook || bare.seen.load() < want_bare) {
        state.SkipWithError("a key transition was not seen within 5 s");
        break;
      }
      const auto since = [&](Clock::rep at) {
        return std::chrono::duration<double, std::micro>(Clock::time_point(Clock::duration(at)) - sent).count();
      };
      hook_us.push_back(since(delivered_at.load()));
      bare_us.push_back(since(bare.last.load()));
      ++transitions;
    }
  }
  (void)hook->stop_hotkey_hook();
  XCloseDisplay(injector);
  state.counters["hook_p50_us"] = percentile(hook_us, 0.50);
  state.counters["hook_p99_us"] = percentile(hook_us, 0.99);
  state.counters["bare_p50_us"] = percentile(bare_us, 0.50);
  state.counters["bare_p99_us"] = percentile(bare_us, 0.99);
  state.counters["p99_excess_us"] = percentile(hook_us, 0.99) - percentile(bare_us, 0.99);
  state.counters["samples"] = static_cast<double>(transitions);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["hook_thread_allocs_per_key"] =
      transitions == 0 ? 0.0 : static_cast<double>(g_hook_thread_allocs.load() - allocs_before) / static_cast<double>(transitions);
}
BENCHMARK(BM_KeyPressToDispatch)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
