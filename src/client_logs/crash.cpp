/*
 * Writes a text report of how the process died, then lets the previous handler finish the job.
 * install_crash_handlers runs first and fills the static state: the folder path, the replaced
 * signal actions and the replaced terminate handler. on_fatal_signal and on_terminate read that
 * state later and both write through write_report, with g_reported deciding which of them gets to.
 * The signal path works on stack buffers and raw system calls, because a crash may have left the
 * heap or a lock in an unusable state.
 */
#include "client_logs/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "util/fs.h"

namespace tallowmere::client_logs {

namespace {

constexpr int k_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t k_path_max = 4096;
constexpr int k_max_frames = 64;

char g_logs_dir[k_path_max];
// Shares its index with k_signals: entry i holds what was installed for k_signals[i].
struct sigaction g_previous[sizeof(k_signals) / sizeof(k_signals[0])];
std::terminate_handler g_previous_terminate = nullptr;
// Set once a report of this process has been written: the abort that a
// terminate handler ends with must not write a second one.
std::atomic<bool> g_reported{false};
std::once_flag g_install_once;

// A fixed buffer that only async-signal-safe code writes into.
struct Text {
  // Left unset on purpose-built stack objects: the bytes form a C string once an add has run. Text
  // past 1023 characters is dropped, which leaves room for the terminator.
  char data[1024];
  std::size_t size = 0;
  void add(const char* text) {
    while (*text && size + 1 < sizeof(data)) data[size++] = *text++;
    data[size] = '\0';
  }
  void add(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n && size + 1 < sizeof(data); ++i) data[size++] = text[i];
    data[size] = '\0';
  }
  // Collects the digits lowest first, pads with zeros up to width, then copies them out backwards:
  // 7 with width 2 is stored as '7', '0' and comes out as "07". A value longer than width is
  // written in full.
  void add_number(unsigned long long value, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0 && size + 1 < sizeof(data)) data[size++] = digits[--n];
    data[size] = '\0';
  }
};

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm): pure
// arithmetic, so it may run in a signal handler.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years that begin in March the leap day comes last, so month
  // lengths follow one formula. For z = 0 this gives era 4, yoe 369 and doy 306, hence mp 10, day
  // 1, month 1 and, after the January correction below, year 1970.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Fields have fixed widths, so sorting report names also sorts them by time; session.cpp relies on
// that when it prunes.
void add_stamp(Text& out, long long unix_millis) {
  long long seconds = unix_millis / 1000;
  long long millis = unix_millis % 1000;
  // C++ division rounds toward zero, so a time before 1970 needs a borrow here and again for the
  // days. -1 ms becomes second -1 with 999 ms, then day -1 with 86399 s: 1969-12-31T23-59-59.999.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  long long year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  out.add_number(static_cast<unsigned long long>(year), 4);
  out.add("-");
  out.add_number(month, 2);
  out.add("-");
  out.add_number(day, 2);
  out.add("T");
  out.add_number(static_cast<unsigned long long>(rest / 3600), 2);
  out.add("-");
  out.add_number(static_cast<unsigned long long>(rest / 60 % 60), 2);
  out.add("-");
  out.add_number(static_cast<unsigned long long>(rest % 60), 2);
  out.add(".");
  out.add_number(static_cast<unsigned long long>(millis), 3);
}

long long now_millis() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);  // async-signal-safe
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// write may take part of the data or be interrupted, so it loops until the rest is out. Another
// error, or a result of 0, ends it, since retrying could spin forever in a dying process.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes one report: "panicked at ?: {payload}", a line break and the
// backtrace of the calling thread. Async-signal-safe; failures are ignored.
void write_report(const char* payload, std::size_t payload_size) {
  // True when the handlers were installed with an empty folder path: no report is written, but the
  // hand-over still takes place.
  if (g_logs_dir[0] == '\0') return;
  Text path;
  path.add(g_logs_dir);
  path.add("/crash-");
  add_stamp(path, now_millis());
  path.add(".txt");
  const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Text head;
  // Must stay equal to the prefix in crash_report_head, which goes through fmt and std::string and
  // so cannot be used here.
  head.add("panicked at ?: ");
  write_all(fd, head.data, head.size);
  // Written straight from the caller's memory, so a long exception text is not cut to the size of
  // a Text.
  write_all(fd, payload, payload_size);
  write_all(fd, "\n", 1);
  void* frames[k_max_frames];
  const int count = backtrace(frames, k_max_frames);
  // Unlike backtrace_symbols, this variant writes to the descriptor without calling malloc.
  backtrace_symbols_fd(frames, count, fd);
  ::close(fd);
}

// Returns string literals, so nothing is allocated. The default branch serves a signal added to
// k_signals without a text here.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV (invalid memory access)";
    case SIGABRT: return "fatal signal SIGABRT (abort)";
    case SIGBUS: return "fatal signal SIGBUS (bus error)";
    case SIGFPE: return "fatal signal SIGFPE (arithmetic fault)";
    case SIGILL: return "fatal signal SIGILL (illegal instruction)";
    default: return "fatal signal";
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // The exchange lets one caller through even when two threads fail together. The flag is not
  // cleared again, so a fault raised while on_terminate is writing its report goes straight to the
  // hand-over.
  if (!g_reported.exchange(true)) {
    const char* text = signal_name(sig);
    write_report(text, std::strlen(text));
  }
  // Hand over to whatever was installed before us.
  for (std::size_t i = 0; i < sizeof(k_signals) / sizeof(k_signals[0]); ++i) {
    if (k_signals[i] != sig) continue;
    const struct sigaction& previous = g_previous[i];
    // Checked before sa_handler because the two may share storage; SA_SIGINFO tells which one is
    // meant.
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
      errno = saved_errno;
      previous.sa_sigaction(sig, info, context);
      return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
      errno = saved_errno;
      previous.sa_handler(sig);
      return;
    }
    // The default action: restore it and raise again, so the process ends
    // with this signal as it would have without us.
    sigaction(sig, &previous, nullptr);
    // The signal is blocked while its own handler runs, so this one stays pending and is delivered
    // under the restored action once the handler returns.
    raise(sig);
    errno = saved_errno;
    return;
  }
}

// Runs as an ordinary call on the failing thread, not inside a signal handler, which is why it may
// build strings.
void on_terminate() {
  if (!g_reported.exchange(true)) {
    std::string payload = "(non-string panic payload)";
    if (auto current = std::current_exception()) {
      // Rethrowing is how the type behind an exception_ptr is reached. Something not derived from
      // std::exception keeps the default payload.
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        payload = fmt::format("uncaught exception: {}", e.what());
      } catch (...) {
      }
    } else {
      // Reached, for example, when a joinable std::thread is destroyed.
      payload = "std::terminate called without an active exception";
    }
    write_report(payload.data(), payload.size());
  }
  // The standard handler aborts, which raises SIGABRT and enters on_fatal_signal with g_reported
  // already set. The abort below covers a previous handler that returns.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// sigaltstack acts on the calling thread alone, hence the thread_local flag. After a stack
// overflow the normal stack has no room left for a handler to run on.
void install_alternate_stack() {
  static thread_local bool installed = false;
  if (installed) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
    installed = true;  // the thread already has one
    return;
  }
  const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
  void* memory = std::malloc(size);  // kept for the life of the thread
  if (!memory) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, nullptr) == 0) installed = true;
}

}  // namespace

std::string crash_stamp(long long unix_millis) {
  Text text;
  add_stamp(text, unix_millis);
  return std::string(text.data, text.size);
}

std::string crash_report_head(std::string_view payload) { return fmt::format("panicked at ?: {}", payload); }

void install_crash_handlers(const std::filesystem::path& logs_dir) {
  std::call_once(g_install_once, [&] {
    (void)fs::ensure_dir(logs_dir);
    const std::string dir = logs_dir.string();
    if (dir.size() + 64 >= k_path_max) return;  // no room for a report name
    std::memcpy(g_logs_dir, dir.c_str(), dir.size() + 1);
    // The first backtrace loads the unwinder, which allocates: do it now,
    // not in a signal handler.
    void* frames[4];
    (void)backtrace(frames, 4);
    install_alternate_stack();
    // Comes after the path copy and the backtrace warm-up, since a signal can arrive as soon as
    // its action is in place.
    for (std::size_t i = 0; i < sizeof(k_signals) / sizeof(k_signals[0]); ++i) {
      struct sigaction action {};
      action.sa_sigaction = &on_fatal_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigaction(k_signals[i], &action, &g_previous[i]);
    }
    g_previous_terminate = std::set_terminate(&on_terminate);
  });
}

}  // namespace tallowmere::client_logs
