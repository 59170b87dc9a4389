/*
 * Accepts connections on a background thread, counts them and closes them. The constructor binds
 * and listens before the thread starts, so clients can connect once it returns. The destructor
 * stops and joins the thread before it closes the socket that the thread polls.
 */
#include "support/closing_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tallowmere::test {

ClosingListener::ClosingListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero, so the kernel picks a free one, which getsockname writes back into
  // addr.
  socklen_t length = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // Short polls, so that the destructor's stop is seen promptly.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.fetch_add(1);
      ::close(client);
    }
  });
}

ClosingListener::~ClosingListener() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosingListener::host_and_port() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace tallowmere::test
