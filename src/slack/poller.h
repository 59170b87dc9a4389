// The Slack mirror poller: the background task that watches the Slack
// conversations of the mirror ledger and brings their replies into chat.
//
// Fifteen seconds after each cycle ends the next begins (a slow cycle never
// makes the next one come sooner). A cycle with someone signed in and a
// non-empty ledger fetches the chat threads, polls at most six watched
// threads (the next six each cycle, wrapping around), inserts their new
// replies, and every fourth cycle (every cycle until a sweep had a live
// answer) sweeps unreplied direct messages. When the signed-in account
// changes, the ledger is first merged with the copy in the account
// settings. The poller holds only its cycle counter, the account it last
// restored and its position in the target list; every mark lives in the
// ledger.
//
// Time comes from the injected scheduler: the runtime's timers in the
// program, a virtual timer in tests. stop() ends the task at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/mod.h"
#include "slack/insertion.h"
#include "slack/ledger.h"

namespace tallowmere::slack {

// How long the poller sleeps after each cycle.
inline constexpr std::chrono::seconds k_mirror_sleep{15};
// Thread polls per cycle, and the replies each asks for.
inline constexpr std::size_t k_polls_per_cycle = 6;
inline constexpr std::size_t k_thread_page_limit = 50;

// Merges the account settings' copy of the thread map into the local
// ledger: a newer reply or history mark of a known entry moves forward,
// "backfilled" can only become true, "ourSendTs" never changes, unknown
// entries join. Saves when anything changed. Any failure merges nothing.
void restore_mirror_state(backend::BackendClient& client);

class MirrorPoller : public std::enable_shared_from_this<MirrorPoller> {
 public:
  // Runs `task` once after `delay`.
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

  struct Options {
    // The service client, looked up at every wake-up; null skips the cycle.
    std::function<std::shared_ptr<backend::BackendClient>()> client;
    // Told of every mirrored reply.
    ReplyInserted inserted;
    Schedule schedule;
  };

  static std::shared_ptr<MirrorPoller> create(Options options);
  MirrorPoller(const MirrorPoller&) = delete;
  MirrorPoller& operator=(const MirrorPoller&) = delete;

  // Schedules the first cycle k_mirror_sleep from now. Once.
  void start();
  // No cycle starts after this returns. A cycle under way gives up before
  // its next request; this waits up to `limit` for it to end, so that none
  // of it runs on into the process's exit.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds{5});

  // One wake-up: what start()'s schedule runs every k_mirror_sleep.
  void run_cycle();

  // Whether stop() has been called.
  bool stopped() const { return stopping_.load(); }
  std::uint64_t cycles() const { return cycles_.load(); }
  std::uint64_t cursor() const { return cursor_.load(); }

 private:
  explicit MirrorPoller(Options options);
  void wake();
  bool stopping() const { return stopping_.load(); }

  enum class PollOutcome { Done, NotLive };
  struct Cycle;
  PollOutcome poll_mirror_thread(Cycle& cycle, const MirrorTarget& target);
  void finish(Cycle& cycle);

  Options options_;
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> cursor_{0};
  std::optional<std::string> remembered_account_;

  std::atomic<bool> stopping_{false};
  std::mutex run_mutex_;
  std::condition_variable run_changed_;
  bool running_ = false;
  bool started_ = false;
};

}  // namespace tallowmere::slack
