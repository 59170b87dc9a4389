// A host that accepts connections and never answers: what a stalled service
// looks like from the client. Connections stay open until stop().
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace tallowmere::test {

class SilentHost {
 public:
  SilentHost();
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  // Binds 127.0.0.1 on a free port and starts accepting.
  std::expected<void, std::string> start();
  // Closes every connection and the listener.
  void stop();

  int port() const;
  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  // How many connections were accepted so far.
  std::size_t accepted() const;
  // Waits until at least n connections were accepted; false when the
  // deadline passes first.
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds{30}) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tallowmere::test
