/*
 * Searches each team of the watched conversations for unreplied direct messages and puts the new
 * ones into their chat threads. For one team, the targets become a map from channel to history
 * mark, the hits of a live answer are filtered against that map, and those left are sorted and
 * inserted. The ledger and the changed flag belong to the caller and are written through the
 * references in SweepInput.
 */
#include "slack/sweep.h"

#include <algorithm>

#include "slack/timestamps.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::slack {

namespace {

constexpr std::string_view k_target = "drafts";
constexpr int k_max_results = 25;

}  // namespace

std::optional<DmCandidate> dm_candidate_for_hit(const DmWatchMap& watches, const SlackSearchHit& hit) {
  if (!hit.channel_id || !hit.ts || !hit.text || hit.text->empty()) return std::nullopt;
  auto watch = watches.find(*hit.channel_id);
  if (watch == watches.end()) return std::nullopt;
  // Equal timestamps are not newer, so the message the mark stands on is not taken again: with the
  // mark at "1712345678.001200", a hit with that same ts is dropped and one at "1712345679.000100"
  // passes.
  if (!compare_slack_ts(*hit.ts, watch->second.last_history_ts)) return std::nullopt;
  return DmCandidate{watch->second.session_id, *hit.channel_id, watch->second.key, *hit.ts, *hit.text};
}

void sweep_unreplied_dms(SweepInput cycle, backend::BackendClient& client, const ReplyInserted& inserted, int days) {
  std::vector<std::optional<std::string>> teams;
  for (const auto& target : cycle.targets) teams.push_back(target.team_id);
  // std::unique drops only adjacent duplicates, so the teams are sorted first; a missing team
  // sorts before any text.
  std::sort(teams.begin(), teams.end());
  teams.erase(std::unique(teams.begin(), teams.end()), teams.end());

  bool answered_live = false;
  for (const auto& team : teams) {
    DmWatchMap watches;
    for (const auto& target : cycle.targets) {
      if (target.team_id != team) continue;
      auto entry = cycle.ledger.threads.find(target.key);
      if (entry == cycle.ledger.threads.end()) continue;
      watches.insert_or_assign(target.channel, DmWatch{target.session_id, target.key, entry->second.last_history_ts});
    }
    if (watches.empty()) continue;

    json::Json body = json::Json::object();
    body["mode"] = "unreplied_dms";
    body["max_results"] = k_max_results;
    body["newer_than_days"] = days;
    if (team) {
      const auto trimmed = trim_white_space(*team);
      if (!trimmed.empty()) body["account"] = std::string(trimmed);
    }
    auto reply = slack_search(client, body);
    if (!reply) {
      log::debug(k_target, "slack mirror dm sweep failed", {{"error", backend::backend_error_to_string(reply.error())}});
      continue;
    }
    // Skipped before answered_live is set, so an answer from another source cannot end the
    // backfill.
    if (reply->source != k_live_source) continue;
    answered_live = true;

    std::vector<DmCandidate> candidates;
    for (const auto& hit : reply->hits) {
      if (auto candidate = dm_candidate_for_hit(watches, hit)) candidates.push_back(std::move(*candidate));
    }
    sort_by_slack_ts(candidates, [](const DmCandidate& c) -> const std::string& { return c.ts; });
    for (const auto& candidate : candidates) {
      auto session = cycle.sessions.find(candidate.session_id);
      const chat::ChatSession* thread = session == cycle.sessions.end() ? nullptr : &session->second;
      // A failed insertion neither stops the sweep nor moves the mark.
      if (!insert_mirrored_reply(client, inserted, candidate.session_id, candidate.text, candidate.ts, thread)) continue;
      auto entry = cycle.ledger.threads.find(candidate.key);
      // Compared with the ledger's present mark rather than the copy in watches, which stays as it
      // was built, so the mark never moves back.
      if (entry != cycle.ledger.threads.end() && compare_slack_ts(candidate.ts, entry->second.last_history_ts)) {
        entry->second.last_history_ts = candidate.ts;
      }
      cycle.changed = true;
    }
  }
  // A live answer without a single hit counts as well.
  if (answered_live && !cycle.ledger.dm_backfill_done) {
    cycle.ledger.dm_backfill_done = true;
    cycle.changed = true;
  }
}

}  // namespace tallowmere::slack
