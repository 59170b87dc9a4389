// Local reminders on a virtual clock and virtual alarms, with their file in
// a temporary folder and every notification recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/wall_alarm_sim.h"
#include "reminders/reminders.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/fs.h"

namespace tallowmere::test {

class RemindersFixture : public ::testing::Test {
 protected:
  // 2024-03-01T08:00:00Z, a Friday.
  static constexpr std::int64_t k_start = 1709280000;

  std::filesystem::path file() const { return dir.path() / "reminders" / "reminders.json"; }

  // A fresh instance on the same file, clock and alarms (a restart without
  // the timers of the old one: those are dropped with it).
  std::shared_ptr<reminders::Reminders> start() {
    alarms = std::make_shared<platform::sim::VirtualWallAlarms>(clock);
    auto r = reminders::Reminders::create({.file = file(), .clock = clock, .alarms = alarms});
    r->connect(
        [this](std::string_view title, std::string_view body) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          shown.push_back(std::string(title) + ": " + std::string(body));
          if (fail_notifications) return std::unexpected("no notification server");
          return {};
        },
        [](std::function<void()> task) { task(); });
    return r;
  }

  // Moves the clock to `epoch` and lets every alarm due by then go off.
  void run_until(std::int64_t epoch) {
    clock->set(Clock::WallTime{std::chrono::seconds{epoch}});
    alarms->run_due();
  }

  std::vector<std::string> notifications() {
    std::lock_guard lock(mutex);
    return shown;
  }

  std::string file_text() const { return fs::read_file(file()).value_or("<missing>"); }
  void write_file(std::string_view text) const {
    ASSERT_TRUE(fs::ensure_dir(file().parent_path()).has_value());
    ASSERT_TRUE(fs::atomic_write(file(), text).has_value());
  }

  TempDir dir;
  std::shared_ptr<VirtualClock> clock =
      std::make_shared<VirtualClock>(Clock::WallTime{std::chrono::seconds{k_start}});
  std::shared_ptr<platform::sim::VirtualWallAlarms> alarms;
  std::mutex mutex;
  std::vector<std::string> shown;
  bool fail_notifications = false;
};

}  // namespace tallowmere::test
