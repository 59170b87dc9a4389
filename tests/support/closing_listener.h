// A TCP listener on 127.0.0.1 that accepts connections and closes each at
// once, counting them: a peer that fails every TLS handshake, for tests of
// what a client does after a connection failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace tallowmere::test {

class ClosingListener {
 public:
  ClosingListener();
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  // "127.0.0.1:<port>".
  std::string host_and_port() const;
  std::size_t connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace tallowmere::test
