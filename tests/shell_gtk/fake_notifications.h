// A notification server of our own on the test's private session bus: owns
// org.freedesktop.Notifications and records every Notify call.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallowmere::test {

class FakeNotifications {
 public:
  struct Shown {
    std::string app_name;
    std::string summary;
    std::string body;
  };

  FakeNotifications();  // throws when the bus or the name is unavailable
  ~FakeNotifications();
  std::vector<Shown> shown() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::test
