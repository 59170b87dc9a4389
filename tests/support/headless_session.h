// One run of `tallowmere --headless` for a test: its own data and runtime
// folders, JSON lines in and out, and waits with deadlines.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tallowmere::test {

class HeadlessSession {
 public:
  static constexpr std::chrono::milliseconds k_deadline{20'000};

  // `program` replaces the built program (a copy installed elsewhere).
  // `prepare` runs on the data folder (data_home()) before the program
  // starts, for files that must be there at start-up.
  explicit HeadlessSession(std::vector<std::string> extra_args = {}, ChildProcess::Env env = {},
                           std::optional<std::filesystem::path> program = std::nullopt,
                           const std::function<void(const std::filesystem::path&)>& prepare = {});

  const TempDir& home() const { return home_; }
  std::filesystem::path data_home() const { return home_.path() / "data"; }

  void send(std::string_view line);
  void send_json(const json::OrderedJson& line);
  // Sends {"id", "cmd", "args"} (no "args" key when args is nothing).
  void call_async(const json::OrderedJson& id, std::string_view cmd,
                  std::optional<json::OrderedJson> args = json::OrderedJson::object());
  // Sends a command and returns its answer line ({"id", "ok"|"err"}),
  // keeping every other line seen meanwhile.
  json::OrderedJson call(std::string_view cmd, std::optional<json::OrderedJson> args = json::OrderedJson::object());

  // The next output line as JSON; fails the test when none arrives.
  json::OrderedJson next();
  // The answer to `id`: taken out of seen() when an earlier wait read it,
  // else lines until it comes; the others are kept in seen().
  json::OrderedJson answer(const json::OrderedJson& id);
  // Every line read so far that was not returned by answer()/call().
  const std::vector<json::OrderedJson>& seen() const { return seen_; }
  std::vector<json::OrderedJson> events(std::string_view name) const;
  // Files a line that a caller read with next() among the seen ones.
  void keep(json::OrderedJson line) { seen_.push_back(std::move(line)); }

  // Closes the input and waits for the exit; returns the status. Lines read
  // while waiting are kept in seen().
  int finish();
  // Waits for the exit without closing the input; the status, or -1 (and a
  // test failure) at the deadline. Lines read while waiting are kept in
  // seen().
  int wait_exit();
  std::string stderr_text() const;

 private:
  TempDir home_;
  std::unique_ptr<ChildProcess> child_;
  std::vector<json::OrderedJson> seen_;
  long next_id_ = 1000;
};

}  // namespace tallowmere::test
