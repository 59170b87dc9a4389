#include "slack/poller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "backend/auth.h"
#include "backend/settings.h"
#include "backend/threads.h"
#include "slack/sweep.h"
#include "slack/timestamps.h"
#include "slack/tools.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::slack {

namespace {

constexpr std::string_view k_target = "drafts";

struct NewReply {
  std::string ts;
  std::string text;
};

}  // namespace

void restore_mirror_state(backend::BackendClient& client) {
  auto settings = backend::get_account_settings(client);
  if (!settings || !*settings) return;
  const auto& state = (*settings)->slack_mirror_state;
  if (!state || state->empty()) return;
  auto remote = parse_thread_map(*state);
  if (!remote) return;

  std::lock_guard lock(mirror_ledger_mutex());
  const auto file = mirror_ledger_path(*client.store);
  MirrorLedger local = load_mirror_ledger(file);
  bool changed = false;
  for (auto& [key, theirs] : *remote) {
    auto it = local.threads.find(key);
    if (it == local.threads.end()) {
      local.threads.emplace(key, std::move(theirs));
      changed = true;
      continue;
    }
    ThreadState& ours = it->second;
    if (compare_slack_ts(theirs.last_reply_ts, ours.last_reply_ts)) {
      ours.last_reply_ts = theirs.last_reply_ts;
      changed = true;
    }
    if (compare_slack_ts(theirs.last_history_ts, ours.last_history_ts)) {
      ours.last_history_ts = theirs.last_history_ts;
      changed = true;
    }
    if (theirs.backfilled && !ours.backfilled) {
      ours.backfilled = true;
      changed = true;
    }
  }
  if (changed) save_mirror_ledger(file, local);
}

// The state of one cycle, dropped at its end.
struct MirrorPoller::Cycle {
  std::shared_ptr<backend::BackendClient> client;
  // Resolved once: a sign-in to another account during the cycle must not
  // carry this account's ledger into the other's folder.
  std::filesystem::path file;
  MirrorLedger ledger;
  // The thread map as the file held it when this cycle last read or saved
  // it (see save_mirror_ledger_merging).
  ThreadMap base;
  SessionMap sessions;
  std::vector<MirrorTarget> targets;
  bool changed = false;
};

std::shared_ptr<MirrorPoller> MirrorPoller::create(Options options) {
  return std::shared_ptr<MirrorPoller>(new MirrorPoller(std::move(options)));
}

MirrorPoller::MirrorPoller(Options options) : options_(std::move(options)) {}

void MirrorPoller::start() {
  {
    std::lock_guard lock(run_mutex_);
    if (started_ || stopping()) return;
    started_ = true;
  }
  std::weak_ptr<MirrorPoller> weak = weak_from_this();
  options_.schedule(k_mirror_sleep, [weak] {
    if (auto self = weak.lock()) self->wake();
  });
}

void MirrorPoller::wake() {
  {
    std::lock_guard lock(run_mutex_);
    if (stopping()) return;
    running_ = true;
  }
  run_cycle();
  {
    std::lock_guard lock(run_mutex_);
    running_ = false;
  }
  run_changed_.notify_all();
  if (stopping()) return;
  // The sleep counts from the end of the cycle, however long it took.
  std::weak_ptr<MirrorPoller> weak = weak_from_this();
  options_.schedule(k_mirror_sleep, [weak] {
    if (auto self = weak.lock()) self->wake();
  });
}

void MirrorPoller::stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(run_mutex_);
  stopping_.store(true);
  if (!run_changed_.wait_for(lock, limit, [this] { return !running_; })) {
    log::warn(k_target, "slack mirror cycle still running at stop");
  }
}

void MirrorPoller::run_cycle() {
  const std::uint64_t cycle_number = ++cycles_;
  Cycle cycle;
  cycle.client = options_.client ? options_.client() : nullptr;
  if (!cycle.client) return;
  backend::BackendClient& client = *cycle.client;

  // Nobody signed in: only count. The next sign-in, to whichever account,
  // restores from the settings again.
  auto account = backend::read_secret(*client.store, "account_id");
  if (!account) {
    remembered_account_.reset();
    return;
  }
  if (remembered_account_ != account) {
    restore_mirror_state(client);
    remembered_account_ = std::move(account);
  }

  cycle.file = mirror_ledger_path(*client.store);
  cycle.ledger = load_mirror_ledger(cycle.file);
  if (cycle.ledger.threads.empty() || stopping()) return;
  cycle.base = cycle.ledger.threads;

  auto sessions = backend::fetch_sessions(client);
  if (!sessions) return;
  for (auto& session : *sessions) {
    auto id = session.id;
    cycle.sessions.emplace(std::move(id), std::move(session));
  }

  // Entries of threads the service no longer lists go, whatever their channel.
  const auto dropped = std::erase_if(cycle.ledger.threads, [&](const auto& entry) {
    auto parts = parse_mirror_key(entry.first);
    return !parts || !cycle.sessions.contains(parts->session_id);
  });
  if (dropped > 0) cycle.changed = true;

  for (const auto& [key, state] : cycle.ledger.threads) {
    if (auto target = mirror_target_for_key(cycle.sessions, key)) cycle.targets.push_back(std::move(*target));
  }
  std::stable_sort(cycle.targets.begin(), cycle.targets.end(), target_before);
  if (cycle.targets.empty()) {
    finish(cycle);
    return;
  }

  const std::size_t n = cycle.targets.size();
  const std::size_t k = std::min(n, k_polls_per_cycle);
  const std::uint64_t start = cursor_.load();
  bool sweep_allowed = true;
  for (std::size_t i = 0; i < k && !stopping(); ++i) {
    if (poll_mirror_thread(cycle, cycle.targets[(start + i) % n]) == PollOutcome::NotLive) {
      // A page that is not live says the service cannot see Slack right
      // now: nothing more this cycle, not even the sweep.
      sweep_allowed = false;
      break;
    }
  }
  cursor_.store((start + k) % n);

  if (sweep_allowed && !stopping() && (cycle_number % 4 == 0 || !cycle.ledger.dm_backfill_done)) {
    const int days = cycle.ledger.dm_backfill_done ? 3 : 7;
    sweep_unreplied_dms({cycle.ledger, cycle.targets, cycle.sessions, cycle.changed}, client, options_.inserted, days);
  }
  finish(cycle);
}

MirrorPoller::PollOutcome MirrorPoller::poll_mirror_thread(Cycle& cycle, const MirrorTarget& target) {
  auto entry = cycle.ledger.threads.find(target.key);
  if (entry == cycle.ledger.threads.end()) return PollOutcome::Done;
  const ThreadState watched = entry->second;

  json::Json body = json::Json::object();
  body["channel"] = target.channel;
  body["thread_ts"] = watched.our_send_ts;
  body["limit"] = k_thread_page_limit;
  if (target.team_id) {
    const auto team = trim_white_space(*target.team_id);
    if (!team.empty()) body["account"] = std::string(team);
  }
  auto page = slack_get_thread(*cycle.client, body);
  if (!page) {
    log::debug(k_target, "slack mirror thread poll failed",
               {{"error", backend::backend_error_to_string(page.error())}, {"channel", target.channel}});
    return PollOutcome::Done;
  }
  if (page->source != k_live_source) return PollOutcome::NotLive;

  std::vector<NewReply> replies;
  for (auto& message : page->messages) {
    if (message.ts.empty() || message.ts == watched.our_send_ts) continue;
    if (!message.text || message.text->empty()) continue;
    if (!compare_slack_ts(message.ts, watched.last_reply_ts)) continue;
    replies.push_back({std::move(message.ts), std::move(*message.text)});
  }
  if (replies.empty()) return PollOutcome::Done;
  sort_by_slack_ts(replies, [](const NewReply& r) -> const std::string& { return r.ts; });
  // A page far longer than asked for is taken in steps of what was asked
  // for, oldest first: the mark stops at the last one inserted, so the rest
  // come with the next cycles instead of holding this one for thousands of
  // insertions.
  if (replies.size() > k_thread_page_limit) replies.resize(k_thread_page_limit);

  auto session = cycle.sessions.find(target.session_id);
  const chat::ChatSession* thread = session == cycle.sessions.end() ? nullptr : &session->second;
  std::string mark = watched.last_reply_ts;
  bool inserted = false;
  for (const auto& reply : replies) {
    if (stopping()) break;
    // A failed insertion stops this thread: later replies must not pass it.
    if (!insert_mirrored_reply(*cycle.client, options_.inserted, target.session_id, reply.text, reply.ts, thread)) break;
    inserted = true;
    if (compare_slack_ts(reply.ts, mark)) mark = reply.ts;
  }
  if (!inserted) return PollOutcome::Done;
  if (auto it = cycle.ledger.threads.find(target.key); it != cycle.ledger.threads.end()) it->second.last_reply_ts = mark;
  cycle.changed = true;
  // Saved at once: a crash before the cycle's end must not mirror these
  // replies a second time. The settings copy waits for the cycle's end.
  save_mirror_ledger_merging(cycle.file, cycle.ledger, cycle.base);
  return PollOutcome::Done;
}

void MirrorPoller::finish(Cycle& cycle) {
  if (!cycle.changed) return;
  save_mirror_ledger_merging(cycle.file, cycle.ledger, cycle.base);
  // At exit the settings copy waits for the next run's first change.
  if (!stopping()) push_mirror_state(*cycle.client, cycle.ledger);
}

}  // namespace tallowmere::slack
