// One running instance per user: a lock file and a Unix socket in the user's
// private runtime folder. The first launch holds the lock and listens; a
// later launch hands its arguments over the socket and exits. Needs neither
// a message bus nor a display, so it runs before the toolkit starts.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallowmere::platform {

// What a later launch hands to the running instance.
struct Launch {
  std::vector<std::string> args;  // argv, program path first
  std::string cwd;
};

class SingleInstance {
 public:
  // Runs on the listener thread, once per later launch.
  using Handler = std::function<void(Launch)>;

  // The later launch's outcome: the running instance acknowledged `self`.
  struct HandedOff {};
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOff>;

  // Takes the lock "<dir>/<id>.lock" (dir must exist and be private), or
  // hands `self` to the instance that holds it through "<dir>/<id>.sock".
  // While that instance is still starting (lock held, socket not yet
  // listening) it retries until `patience` is over. Errors name the step.
  static std::expected<Outcome, std::string> acquire(const std::filesystem::path& dir, std::string_view id,
                                                    const Launch& self,
                                                    std::chrono::milliseconds patience = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts accepting later launches on a thread of its own. Only peers of
  // our own user are heard; a peer that sends garbage or stalls is dropped.
  void start(Handler handler);

  // The text one launch travels as (one JSON line), and its reader; public
  // so that the framing can be fuzzed and tested without sockets.
  static std::string encode(const Launch& launch);
  static std::expected<Launch, std::string> decode(std::string_view line);

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::platform
