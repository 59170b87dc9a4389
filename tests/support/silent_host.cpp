/*
 * Runs a loopback TCP listener whose thread accepts connections and then neither reads from nor
 * writes to them, so a client waits for a reply that does not come. start() opens the socket and
 * the stop pipe before it starts the thread; stop() wakes the thread through the pipe, joins it
 * and only then closes the descriptors. The thread and the callers share the list of connections
 * under a mutex, with a condition variable for those waiting for a count.
 */
#include "support/silent_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tallowmere::test {

struct SilentHost::Impl {
  int listener = -1;
  int port = 0;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<int> connections;

  void accept_loop() {
    while (true) {
      // Waits on both descriptors without a timeout; a thread blocked in accept alone would not
      // notice the byte stop() writes.
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      connections.push_back(fd);
      changed.notify_all();
    }
  }
};

SilentHost::SilentHost() : impl_(new Impl()) {}

SilentHost::~SilentHost() {
  stop();
  delete impl_;
}

std::expected<void, std::string> SilentHost::start() {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listener < 0) return std::unexpected(std::string("socket failed"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 4096) != 0) {
    return std::unexpected(std::string("bind or listen failed"));
  }
  socklen_t length = sizeof address;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->port = ntohs(address.sin_port);
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  // Started last, because the thread reads the listener and the pipe without the lock.
  impl_->thread = std::thread([impl = impl_] { impl->accept_loop(); });
  return {};
}

void SilentHost::stop() {
  // Not joinable when start() failed early or stop() already ran, so the destructor may follow an
  // explicit stop().
  if (impl_->thread.joinable()) {
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(impl_->stop_pipe[1], &byte, 1);
    impl_->thread.join();
  }
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->connections) ::close(fd);
  // accepted() counts this list, so it is back to 0 after stop().
  impl_->connections.clear();
  for (int& fd : impl_->stop_pipe) {
    if (fd >= 0) ::close(fd);
    // Reset to -1 so that a second stop() cannot close a number the system has since given to
    // another file.
    fd = -1;
  }
  if (impl_->listener >= 0) ::close(impl_->listener);
  impl_->listener = -1;
}

int SilentHost::port() const { return impl_->port; }

std::string SilentHost::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::size_t SilentHost::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

bool SilentHost::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections.size() >= n; });
}

}  // namespace tallowmere::test
