#include "util/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/background.h"
#include "util/event_loop.h"
#include "util/fiber_detail.h"
#include "util/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TM_FIBER_ASAN 1
#else
#define TM_FIBER_ASAN 0
#endif

#if !defined(__x86_64__)
#error "fiber context switching is written for x86-64 only"
#endif

// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores the stack pointer in *save, and continues on
// the stack `load` (as saved by an earlier switch, or prepared by
// prepare_stack below).
extern "C" void tallowmere_fiber_switch(void** save, void* load);
// The first return address of a new fiber: calls r12(r13).
extern "C" void tallowmere_fiber_start();

asm(R"(
    .text
    .globl tallowmere_fiber_switch
    .type tallowmere_fiber_switch, @function
    .p2align 4
tallowmere_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $16, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $16, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size tallowmere_fiber_switch, .-tallowmere_fiber_switch

    .globl tallowmere_fiber_start
    .type tallowmere_fiber_start, @function
    .p2align 4
tallowmere_fiber_start:
    movq %r13, %rdi
    callq *%r12
    ud2
    .size tallowmere_fiber_start, .-tallowmere_fiber_start
)");

namespace tallowmere::fiber {

namespace detail {

namespace {

// Commands and background tasks are shallow; the stack is reserved, not
// committed, so only the pages a fiber touches cost memory. Sanitizer
// builds need several times the room.
constexpr std::size_t k_stack_size = TM_FIBER_ASAN ? (8u << 20) : (1u << 20);
constexpr std::size_t k_kept_stacks = 32;

struct Stack {
  char* mapping = nullptr;  // guard page first, then the stack
  std::size_t mapping_size = 0;
  char* bottom = nullptr;   // lowest usable address
  std::size_t size = 0;
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

struct StackPool {
  std::mutex mutex;
  std::vector<Stack> free;
};

StackPool& stack_pool() {
  // Never destroyed, like the process-wide runtime that takes and gives
  // these stacks: its threads go on while static objects end (a timer that
  // comes due during a slow exit still starts its task), and a pool that
  // had ended by then would be read after it was freed.
  static auto* pool = new StackPool();
  return *pool;
}

bool take_stack(Stack& out) {
  {
    auto& pool = stack_pool();
    std::lock_guard lock(pool.mutex);
    if (!pool.free.empty()) {
      out = pool.free.back();
      pool.free.pop_back();
      return true;
    }
  }
  const std::size_t guard = page_size();
  const std::size_t total = k_stack_size + guard;
  void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // An overflow runs into this page and faults instead of writing over
  // whatever lies below.
  if (::mprotect(mapping, guard, PROT_NONE) != 0) {
    ::munmap(mapping, total);
    return false;
  }
  out.mapping = static_cast<char*>(mapping);
  out.mapping_size = total;
  out.bottom = out.mapping + guard;
  out.size = k_stack_size;
  return true;
}

void give_stack(const Stack& stack) {
  {
    auto& pool = stack_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.free.size() < k_kept_stacks) {
      pool.free.push_back(stack);
      return;
    }
  }
  ::munmap(stack.mapping, stack.mapping_size);
}

}  // namespace

class FiberParker;

struct Fiber {
  std::function<void()> body;
  Scheduler* scheduler = nullptr;
  int home = -1;
  Stack stack;
  bool has_stack = false;
  bool done = false;
  void* sp = nullptr;         // the fiber's own, while it does not run
  void* caller_sp = nullptr;  // the running thread's, while the fiber runs
  std::shared_ptr<FiberParker> parker;
  FiberParker* parking = nullptr;  // set by park() for the thread to settle
  // Sanitizer bookkeeping of the two stacks.
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
};

namespace {

thread_local Fiber* t_current = nullptr;

inline void start_switch([[maybe_unused]] void** fake_stack_save, [[maybe_unused]] const void* bottom,
                         [[maybe_unused]] std::size_t size) {
#if TM_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#endif
}

inline void finish_switch([[maybe_unused]] void* fake_stack_save, [[maybe_unused]] const void** bottom_old,
                          [[maybe_unused]] std::size_t* size_old) {
#if TM_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#endif
}

// Leaves the running fiber for the thread that runs it.
void switch_out(Fiber* f) {
  start_switch(&f->fake_stack, f->caller_bottom, f->caller_size);
  tallowmere_fiber_switch(&f->sp, f->caller_sp);
  finish_switch(f->fake_stack, &f->caller_bottom, &f->caller_size);
}

void fiber_entry(Fiber* f) {
  finish_switch(nullptr, &f->caller_bottom, &f->caller_size);
  try {
    f->body();
  } catch (...) {
    // The body is guarded by its scheduler; nothing may unwind past the
    // first frame of a fiber's stack.
    log::error("tallowmere::runtime", "uncaught exception in fiber");
  }
  f->body = nullptr;
  f->done = true;
  // Null: the fiber's fake stack dies with it.
  start_switch(nullptr, f->caller_bottom, f->caller_size);
  tallowmere_fiber_switch(&f->sp, f->caller_sp);
  __builtin_unreachable();
}

void prepare_stack(Fiber* f) {
  auto top = reinterpret_cast<std::uintptr_t>(f->stack.bottom + f->stack.size);
  top &= ~std::uintptr_t{15};
  // The frame tallowmere_fiber_switch pops: control words, r15, r14, r13
  // (the argument), r12 (the entry), rbx, rbp, then the return address.
  auto* frame = reinterpret_cast<std::uint64_t*>(top - 72);
  std::memset(frame, 0, 72);
  const std::uint32_t mxcsr = 0x1F80;  // all exceptions masked, round to nearest
  const std::uint16_t fcw = 0x037F;    // the x87 default
  std::memcpy(reinterpret_cast<char*>(frame), &mxcsr, sizeof mxcsr);
  std::memcpy(reinterpret_cast<char*>(frame) + 4, &fcw, sizeof fcw);
  frame[4] = reinterpret_cast<std::uint64_t>(f);
  frame[5] = reinterpret_cast<std::uint64_t>(&fiber_entry);
  frame[8] = reinterpret_cast<std::uint64_t>(&tallowmere_fiber_start);
  f->sp = frame;
}

}  // namespace

// A fiber's permit. state: 0 none, 1 given, 2 the fiber is parked.
class FiberParker final : public Parker, public std::enable_shared_from_this<FiberParker> {
 public:
  explicit FiberParker(Fiber* fiber) : fiber_(fiber) {}

  void park() override {
    if (state_.exchange(0) == 1) return;
    fiber_->parking = this;
    switch_out(fiber_);
  }

  bool park_until(TimePoint deadline) override {
    if (state_.exchange(0) == 1) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    auto& loop = EventLoop::shared();
    const auto timer = loop.call_at(deadline, [self = shared_from_this()] { self->unpark(); });
    park();
    loop.cancel(timer);
    return std::chrono::steady_clock::now() < deadline;
  }

  void unpark() override {
    int s = state_.load();
    while (true) {
      if (s == 1) return;
      if (s == 0) {
        if (state_.compare_exchange_weak(s, 1)) return;
        continue;
      }
      if (state_.compare_exchange_weak(s, 0)) {
        fiber_->scheduler->resume(fiber_);
        return;
      }
    }
  }

  // On the running thread, once the fiber has left: parked for real, or
  // straight back to the queue when the permit came in meanwhile.
  void settle() {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 2)) return;
    state_.store(0);
    fiber_->scheduler->resume(fiber_);
  }

 private:
  Fiber* fiber_;  // only touched while the fiber is parked, which keeps it alive
  std::atomic<int> state_{0};
};

Fiber* create(std::function<void()> body, Scheduler& scheduler) {
  auto* f = new Fiber();
  f->body = std::move(body);
  f->scheduler = &scheduler;
  // Made here, not on first use, so that the scheduler may read it from
  // another thread while the fiber runs (parker()).
  f->parker = std::make_shared<FiberParker>(f);
  f->has_stack = take_stack(f->stack);
#if TM_FIBER_ASAN
  // A fiber leaves its stack by a switch, not by returning, so the sanitizer
  // still marks the red zones of its last frames, on a stack kept for reuse
  // and on memory unmapped and mapped again alike: a new fiber's frames
  // would trip over them.
  if (f->has_stack) ASAN_UNPOISON_MEMORY_REGION(f->stack.bottom, f->stack.size);
#endif
  if (f->has_stack) {
    prepare_stack(f);
  } else {
    log::warn("tallowmere::runtime", "no stack for a fiber; the task runs as a plain call", {{"errno", errno}});
  }
  return f;
}

bool run(Fiber* f) {
  if (!f->has_stack) {
    f->body();
    f->body = nullptr;
    f->done = true;
    return true;
  }
  Fiber* outer = t_current;
  t_current = f;
  void* fake_stack = nullptr;
  start_switch(&fake_stack, f->stack.bottom, f->stack.size);
  tallowmere_fiber_switch(&f->caller_sp, f->sp);
  finish_switch(fake_stack, nullptr, nullptr);
  t_current = outer;
  if (f->done) return true;
  if (FiberParker* parker = std::exchange(f->parking, nullptr)) parker->settle();
  return false;
}

void destroy(Fiber* f) {
  if (f->has_stack) give_stack(f->stack);
  delete f;
}

int& home(Fiber* f) { return f->home; }

std::shared_ptr<Parker> parker(Fiber* f) { return f->parker; }

}  // namespace detail

namespace {

class ThreadParker final : public Parker {
 public:
  void park() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return permit_; });
    permit_ = false;
  }
  bool park_until(TimePoint deadline) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }
  void unpark() override {
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
    }
    changed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool permit_ = false;
};

}  // namespace

bool in_fiber() { return detail::t_current != nullptr; }

std::shared_ptr<Parker> Parker::current() {
  if (detail::Fiber* f = detail::t_current) {
    return f->parker;
  }
  thread_local std::shared_ptr<Parker> parker = std::make_shared<ThreadParker>();
  return parker;
}

void sleep_for(std::chrono::milliseconds duration) {
  if (duration <= std::chrono::milliseconds::zero()) return;
  if (!in_fiber()) {
    util::sleep_unless_ending(duration);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + duration;
  auto parker = Parker::current();
  // A runtime that is ending wakes its fibers once it has said so.
  const detail::Scheduler* scheduler = detail::t_current->scheduler;
  while (std::chrono::steady_clock::now() < deadline && !scheduler->winding_down()) parker->park_until(deadline);
}

}  // namespace tallowmere::fiber
