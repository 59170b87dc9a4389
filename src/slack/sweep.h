// The sweep of unreplied direct messages: a person may answer a sent
// message in the conversation itself rather than in its thread. The
// service's search finds direct messages still waiting for an answer; those
// of a watched conversation that are newer than its history mark go into
// the chat thread that watches it. A step of a poller cycle.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "slack/insertion.h"
#include "slack/ledger.h"
#include "slack/tools.h"

namespace tallowmere::slack {

// What the sweep knows of one watched conversation.
struct DmWatch {
  std::string session_id;
  std::string key;
  std::string last_history_ts;  // the entry's mark when the watch map was built
};
// Channel -> watch.
using DmWatchMap = std::map<std::string, DmWatch, std::less<>>;

struct DmCandidate {
  std::string session_id;
  std::string channel;
  std::string key;
  std::string ts;
  std::string text;
};

// A hit of a watched conversation with a text, newer than its mark.
std::optional<DmCandidate> dm_candidate_for_hit(const DmWatchMap& watches, const SlackSearchHit& hit);

// The cycle's state that the sweep reads and changes.
struct SweepInput {
  MirrorLedger& ledger;
  const std::vector<MirrorTarget>& targets;
  const SessionMap& sessions;
  bool& changed;
};

// One search per distinct team of the targets (none first); inserts the
// candidates of live answers oldest first, moves each entry's history mark
// over what was inserted, and sets "dm_backfill_done" after the first live
// answer. `days` is how far back the service looks. Does not save.
void sweep_unreplied_dms(SweepInput cycle, backend::BackendClient& client, const ReplyInserted& inserted, int days);

}  // namespace tallowmere::slack
