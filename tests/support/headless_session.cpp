/*
 * Runs the program as a child process and trades one JSON value per line with it. Whatever reads
 * the child's output takes lines from the same stream, so a line that one wait does not want is
 * parked in seen_, where answer() and events() find it later. That is what lets a test start
 * several calls at once and collect the answers in another order. next() is the exception: it
 * neither looks in seen_ nor adds to it, so its caller must hand back with keep() what others may
 * need.
 */
#include "support/headless_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "util/fs.h"

namespace tallowmere::test {

HeadlessSession::HeadlessSession(std::vector<std::string> extra_args, ChildProcess::Env env,
                                 std::optional<std::filesystem::path> program,
                                 const std::function<void(const std::filesystem::path&)>& prepare) {
  std::filesystem::create_directories(data_home());
  // The data folder exists by now and the child does not, so files written here are in place when
  // the program first looks.
  if (prepare) prepare(data_home());
  std::filesystem::create_directories(home_.path() / "runtime");
  // The XDG base directory specification wants the runtime folder open to its owner alone.
  std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
  ChildProcess::Env base = {{"XDG_DATA_HOME", data_home().string()},
                            {"XDG_RUNTIME_DIR", (home_.path() / "runtime").string()},
                            {"HOME", home_.path().string()},
                            {"TMPDIR", home_.path().string()},
                            {"NO_COLOR", "1"}};
  for (auto& e : env) base.push_back(std::move(e));
  std::vector<std::string> argv = {program.value_or(program_path()).string(), "--headless"};
  for (auto& a : extra_args) argv.push_back(std::move(a));
  child_ = std::make_unique<ChildProcess>(argv, base, home_.path() / "stderr.log");
}

void HeadlessSession::send(std::string_view line) { ASSERT_TRUE(child_->write_line(line)); }

void HeadlessSession::send_json(const json::OrderedJson& line) { send(json::dump(line)); }

void HeadlessSession::call_async(const json::OrderedJson& id, std::string_view cmd,
                                 std::optional<json::OrderedJson> args) {
  json::OrderedJson line = json::OrderedJson::object();
  line["id"] = id;
  line["cmd"] = cmd;
  if (args) line["args"] = *args;
  send_json(line);
}

json::OrderedJson HeadlessSession::call(std::string_view cmd, std::optional<json::OrderedJson> args) {
  // Numbers count up from 1000, so the first call sends 1000 and the second 1001. A test that
  // picks its own ids for call_async must stay clear of these, because answers are matched by id
  // alone.
  json::OrderedJson id = next_id_++;
  call_async(id, cmd, std::move(args));
  return answer(id);
}

json::OrderedJson HeadlessSession::next() {
  auto line = child_->read_line(k_deadline);
  if (!line) {
    ADD_FAILURE() << "no output line before the deadline; stderr:\n" << stderr_text();
    return nullptr;
  }
  auto parsed = json::parse_strict_ordered(*line);
  if (!parsed) {
    ADD_FAILURE() << "output line is not JSON: " << *line;
    return nullptr;
  }
  return *parsed;
}

json::OrderedJson HeadlessSession::answer(const json::OrderedJson& id) {
  auto answers = [&](const json::OrderedJson& line) {
    // The id is not enough: a line that carries it without "ok" or "err" is not the answer and
    // goes to seen_.
    return line.contains("id") && line["id"] == id && (line.contains("ok") || line.contains("err"));
  };
  // Answers to calls made at once may come in any order: one read while
  // waiting for another is already among the seen lines.
  if (auto it = std::find_if(seen_.begin(), seen_.end(), answers); it != seen_.end()) {
    json::OrderedJson line = std::move(*it);
    // Taken out, so that a later wait for the same id cannot get this answer again.
    seen_.erase(it);
    return line;
  }
  for (;;) {
    json::OrderedJson line = next();
    // Null means that next() has already failed the test; reading on would only wait for another
    // deadline.
    if (line.is_null()) return line;
    if (answers(line)) return line;
    seen_.push_back(std::move(line));
  }
}

// Looks only at lines already read and does not wait: an event still in the child's output shows
// up after a later call, answer or finish has read past it.
std::vector<json::OrderedJson> HeadlessSession::events(std::string_view name) const {
  std::vector<json::OrderedJson> out;
  for (const auto& line : seen_) {
    if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
  }
  return out;
}

int HeadlessSession::finish() {
  child_->close_stdin();
  return wait_exit();
}

int HeadlessSession::wait_exit() {
  // Output ends when the program does.
  while (auto line = child_->read_line(k_deadline)) {
    // Unlike next(), this drops a line that is not JSON without failing the test.
    if (auto parsed = json::parse_strict_ordered(*line)) seen_.push_back(std::move(*parsed));
  }
  // Each read above and this wait have a deadline of their own, so the whole can take longer than
  // k_deadline.
  auto status = child_->wait(k_deadline);
  if (!status) {
    ADD_FAILURE() << "the driver did not exit before the deadline";
    return -1;
  }
  return *status;
}

std::string HeadlessSession::stderr_text() const {
  auto text = fs::read_file(home_.path() / "stderr.log");
  return text ? *text : std::string();
}

}  // namespace tallowmere::test
