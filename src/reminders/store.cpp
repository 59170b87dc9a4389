/*
 * Turns the two reminder maps into one JSON file and back. A save copies each map in turn under
 * its own lock, leaves out completed one-offs, serializes the copy and writes it; a load reads the
 * text, checks it and hands back a ReminderDisk without touching the maps. Parsing is all or
 * nothing: one bad record fails the whole file, which load then tries to rename aside. Two version
 * counters let saves that overlap share a single write.
 */
#include "reminders/store.h"

#include <system_error>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere::reminders {
namespace {

constexpr std::string_view k_target = "tallowmere_lib::ipc::reminders";

using json::Json;
using json::OrderedJson;

// Accepts exactly the names status_name gives, case included, so "active" is refused. A name
// changed in one of the two functions but not the other makes saved files unreadable.
std::optional<ReminderStatus> status_from_name(std::string_view name) {
  if (name == "Active") return ReminderStatus::Active;
  if (name == "Snoozed") return ReminderStatus::Snoozed;
  if (name == "Completed") return ReminderStatus::Completed;
  return std::nullopt;
}

std::expected<PendingReminder, std::string> read_one_off(const Json& value) {
  json::RecordReader r(value);
  PendingReminder out;
  out.id = r.required<std::string>("id");
  out.body = r.required<std::string>("body");
  out.channel = r.required<std::string>("channel");
  out.fire_epoch = r.required<std::uint64_t>("fire_epoch");
  out.generation = r.required<std::uint64_t>("generation");
  const auto status = r.required<std::string>("status");
  // Checked once for all the fields above, so nothing read so far may be relied on before this
  // point.
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = status_from_name(status);
  if (!parsed) return std::unexpected(fmt::format("unknown status `{}`", status));
  out.status = *parsed;
  return out;
}

std::expected<RecurringCron, std::string> read_cron(const Json& value) {
  json::RecordReader r(value);
  RecurringCron out;
  out.minute = r.required<std::uint32_t>("minute");
  out.hour = r.required<std::uint32_t>("hour");
  // Taken as raw JSON so that each element can be checked below and its error can name `weekdays`.
  const Json days = r.required<Json>("weekdays");
  if (!r.ok()) return std::unexpected(r.error());
  if (!days.is_array()) return std::unexpected(std::string("invalid type: expected array at `weekdays`"));
  for (const auto& day : days) {
    auto number = json::convert<std::uint32_t>(day);
    if (!number) return std::unexpected(fmt::format("{} at `weekdays`", number.error()));
    // Only the type is checked, not the range: a weekday of 9 is kept here, and
    // next_recurring_fire never matches it.
    out.weekdays.push_back(*number);
  }
  return out;
}

std::expected<RecurringReminder, std::string> read_recurring(const Json& value) {
  json::RecordReader r(value);
  RecurringReminder out;
  out.id = r.required<std::string>("id");
  out.body = r.required<std::string>("body");
  const Json cron = r.required<Json>("cron");
  out.recurrence_label = r.required<std::string>("recurrence_label");
  out.generation = r.required<std::uint64_t>("generation");
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = read_cron(cron);
  if (!parsed) return std::unexpected(parsed.error());
  out.cron = std::move(*parsed);
  return out;
}

template <class T, class Read>
std::expected<std::vector<T>, std::string> read_list(const Json& root, std::string_view key, Read read) {
  std::vector<T> out;
  auto it = root.find(key);
  // A missing key is an empty list, whereas a key that holds something other than an array, null
  // included, is an error.
  if (it == root.end()) return out;
  if (!it->is_array()) return std::unexpected(fmt::format("invalid type: expected array at `{}`", key));
  out.reserve(it->size());
  for (const auto& element : *it) {
    auto record = read(element);
    // The first bad element ends the read, and the list's key goes in front of its message, as in
    // "one_off: unknown status `Paused`".
    if (!record) return std::unexpected(fmt::format("{}: {}", key, record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

std::string_view status_name(ReminderStatus status) {
  switch (status) {
    case ReminderStatus::Active: return "Active";
    case ReminderStatus::Snoozed: return "Snoozed";
    case ReminderStatus::Completed: return "Completed";
  }
  // Reached only by a value outside the enum; the answer is still a name that status_from_name
  // accepts.
  return "Active";
}

std::string serialize_reminders(const ReminderDisk& disk) {
  OrderedJson root = OrderedJson::object();
  // The reference points into root, so this list is filled before the next key is added, which may
  // move root's members.
  OrderedJson& one_off = root["one_off"] = OrderedJson::array();
  for (const auto& r : disk.one_off) {
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["body"] = r.body;
    o["channel"] = r.channel;
    o["fire_epoch"] = r.fire_epoch;
    o["generation"] = r.generation;
    o["status"] = status_name(r.status);
    one_off.push_back(std::move(o));
  }
  OrderedJson& recurring = root["recurring"] = OrderedJson::array();
  for (const auto& r : disk.recurring) {
    OrderedJson cron = OrderedJson::object();
    cron["minute"] = r.cron.minute;
    cron["hour"] = r.cron.hour;
    // Written even when empty, which stands for every day, because read_cron requires the key.
    cron["weekdays"] = r.cron.weekdays;
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["body"] = r.body;
    o["cron"] = std::move(cron);
    o["recurrence_label"] = r.recurrence_label;
    o["generation"] = r.generation;
    recurring.push_back(std::move(o));
  }
  return json::dump(root);
}

std::expected<ReminderDisk, std::string> parse_reminders(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) return std::unexpected(std::string("expected an object"));
  ReminderDisk disk;
  auto one_off = read_list<PendingReminder>(*root, "one_off", read_one_off);
  if (!one_off) return std::unexpected(one_off.error());
  auto recurring = read_list<RecurringReminder>(*root, "recurring", read_recurring);
  if (!recurring) return std::unexpected(recurring.error());
  // Filled only once both lists have parsed, so a fault in the second never yields a disk with
  // just the first.
  disk.one_off = std::move(*one_off);
  disk.recurring = std::move(*recurring);
  return disk;
}

// Gives an empty path when neither folder can be had; persist and load both take that as having no
// file.
std::filesystem::path default_reminders_file() {
  std::filesystem::path data = fs::data_dir();
  if (data.empty()) {
    auto temp = fs::private_temp_dir();
    if (!temp) return {};
    data = *temp / "com.tallowmere";
  }
  return data / "reminders" / "reminders.json";
}

ReminderStore::ReminderStore(std::filesystem::path file) : file_(std::move(file)) {}

// Call it after the change is in the map and the map's lock is released: the mutexes are not
// recursive, and the copy below locks both maps.
void ReminderStore::persist() {
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(version_mutex_);
    // Numbered before waiting for write_mutex_, so the next writer can cover it. If calls 2, 3 and
    // 4 wait while 1 is written, the first to get in, say 2, raises `mine` to 4 and saves; 3 and 4
    // then find written_ at 4 and return.
    mine = ++requested_;
  }
  std::lock_guard writing(write_mutex_);
  {
    std::lock_guard lock(version_mutex_);
    // A writer that started after this change already wrote it.
    if (written_ >= mine) return;
    // Must be read before the maps are copied. Changes numbered up to here are already in the
    // maps, while a later one might miss the copy and has to be written by its own call.
    mine = requested_;
  }

  ReminderDisk disk;
  // The maps are locked one after the other, so a change can fall between the two copies; its own
  // persist call then asks for a further version.
  with_one_off([&](const OneOffMap& map) {
    disk.one_off.reserve(map.size());
    for (const auto& [id, r] : map) {
      if (r.status != ReminderStatus::Completed) disk.one_off.push_back(r);
    }
  });
  with_recurring([&](const RecurringMap& map) {
    disk.recurring.reserve(map.size());
    for (const auto& [id, r] : map) disk.recurring.push_back(r);
  });
  const std::string text = serialize_reminders(disk);

  if (file_.empty()) {
    log::warn(k_target, "reminder persist: write failed", {{"error", "no folder for reminders.json"}});
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto written = fs::atomic_write(file_, text, 0600, fs::RenameFallback::WriteDirect); !written) {
    log::warn(k_target, "reminder persist: write failed", {{"error", written.error()}});
    // written_ stays as it was, so a caller waiting behind this one does not take its change for
    // saved and tries the write itself.
    return;
  }
  std::lock_guard lock(version_mutex_);
  written_ = mine;
}

ReminderDisk ReminderStore::load(std::uint64_t now) {
  if (file_.empty()) return {};
  auto text = fs::read_file(file_);
  if (!text) {
    // No file yet is the normal state of a first start and is not worth a warning.
    if (!text.error().missing) {
      log::warn(k_target, "reminder restore: file unreadable", {{"error", text.error().message}});
    }
    return {};
  }
  auto disk = parse_reminders(*text);
  if (disk) return std::move(*disk);

  // Keep the user's reminders where the next write cannot reach them.
  std::filesystem::path aside = file_;
  // Appends to the file name itself, where "/=" would add a path component: with `now` at
  // 1700000000 the copy is "reminders.json.bad-1700000000".
  aside += fmt::format(".bad-{}", now);
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  log::warn(k_target, "reminder restore: unreadable file set aside",
            {{"error", disk.error()}, {"kept", ec ? std::string("in place") : aside.filename().string()}});
  return {};
}

}  // namespace tallowmere::reminders
