/*
 * Keeps one running process per id and passes the launches of later processes to it. acquire()
 * tries a file lock: the winner binds a Unix socket and gets a SingleInstance, while a loser sends
 * its Launch through hand_off() as one JSON line and waits for "ok". The lock, not the socket,
 * decides who is the instance, because the kernel drops a lock when its process dies while a
 * socket file stays behind. Connections queue until start() launches the thread that runs serve();
 * the destructor joins that thread before it closes what the thread uses.
 */
#include "platform/single_instance.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/json.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::platform {

namespace {

constexpr std::size_t k_max_line = 64 * 1024;
// The serving side waits this long for data; hand_off() waits twice as long, 4,000 ms, for the
// answer, which leaves room for one stalled peer ahead of it in the queue.
constexpr int k_peer_timeout_ms = 2000;

// Reads errno, so it must run before any other call that may change it.
std::string os_error(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The array must also hold the closing zero, so a path exactly as long as the array is refused;
  // the copy below takes size + 1 bytes.
  if (p.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Reads one line (without its newline) from fd within the time limit.
std::expected<std::string, std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r == 0) return std::unexpected("peer timed out");
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("poll"));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read"));
    }
    if (n == 0) return std::unexpected("peer closed before the end of the line");
    auto nl = std::string_view(buf, static_cast<std::size_t>(n)).find('\n');
    // Bytes after the newline are dropped with the buffer, so a connection can carry only one line
    // in each direction.
    if (nl != std::string_view::npos) {
      line.append(buf, nl);
      return line;
    }
    line.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk without a newline, so the line never grows beyond 65,536 + 4,096
    // bytes.
    if (line.size() > k_max_line) return std::unexpected("line too long");
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Handoff { Done, NotListening, Failed };

// Connects to the running instance and hands `self` over; NotListening when
// nobody accepts on the socket (yet).
Handoff hand_off(const std::filesystem::path& socket_path, const Launch& self, std::string& error) {
  auto addr = socket_address(socket_path);
  if (!addr) {
    error = addr.error();
    return Handoff::Failed;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = os_error("socket");
    return Handoff::Failed;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int e = errno;
    ::close(fd);
    // ENOENT means the socket file is not there yet, ECONNREFUSED that the file exists but nobody
    // listens. acquire() tries again after these, while other errors end it.
    if (e == ENOENT || e == ECONNREFUSED || e == EAGAIN) return Handoff::NotListening;
    // close may have changed errno, and os_error reads it.
    errno = e;
    error = os_error("connect");
    return Handoff::Failed;
  }
  std::string line = SingleInstance::encode(self) + "\n";
  if (!write_all(fd, line)) {
    error = os_error("send");
    ::close(fd);
    return Handoff::Failed;
  }
  auto ack = read_line(fd, k_peer_timeout_ms * 2);
  ::close(fd);
  if (!ack) {
    error = "running instance did not acknowledge: " + ack.error();
    return Handoff::Failed;
  }
  if (*ack != "ok") {
    error = "running instance refused the launch: " + *ack;
    return Handoff::Failed;
  }
  return Handoff::Done;
}

}  // namespace

struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  std::filesystem::path socket_path;
  std::thread thread;
  Handler handler;
};

// Takes ownership of both descriptors; the destructor closes them and removes the socket file.
SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : impl_(std::make_unique<Impl>()) {
  impl_->lock_fd = lock_fd;
  impl_->listen_fd = listen_fd;
  impl_->socket_path = std::move(socket_path);
  if (::pipe2(impl_->wake_pipe, O_CLOEXEC) != 0) impl_->wake_pipe[0] = impl_->wake_pipe[1] = -1;
}

SingleInstance::~SingleInstance() {
  // The thread has to end first: it still polls these descriptors, and a closed number could be
  // reused for something else.
  if (impl_->thread.joinable()) {
    if (impl_->wake_pipe[1] >= 0) (void)!::write(impl_->wake_pipe[1], "x", 1);
    impl_->thread.join();
  }
  for (int fd : impl_->wake_pipe) {
    if (fd >= 0) ::close(fd);
  }
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    std::error_code ec;
    std::filesystem::remove(impl_->socket_path, ec);
  }
  // Releasing the lock last: a launch that starts now finds no stale socket.
  if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

std::expected<SingleInstance::Outcome, std::string> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                           std::string_view id,
                                                                           const Launch& self,
                                                                           std::chrono::milliseconds patience) {
  const auto lock_path = dir / (std::string(id) + ".lock");
  const auto socket_path = dir / (std::string(id) + ".sock");
  // Checked before the lock is tried, so a path that is too long fails without creating a lock
  // file.
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string last_error = "the running instance does not answer";
  while (true) {
    // The lock file is never deleted: if it were, two processes could hold locks on different
    // files of the same name.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(os_error("open " + lock_path.string()));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // We are the instance. A socket left by a crashed instance is stale.
      ::unlink(socket_path.c_str());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ::close(lock_fd);
        return std::unexpected(os_error("socket"));
      }
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
        auto err = os_error("listen on " + socket_path.string());
        ::close(fd);
        ::close(lock_fd);
        return std::unexpected(err);
      }
      ::chmod(socket_path.c_str(), 0600);
      return Outcome(std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, socket_path)));
    }
    const int lock_errno = errno;
    ::close(lock_fd);
    if (lock_errno != EWOULDBLOCK) {
      errno = lock_errno;
      return std::unexpected(os_error("lock " + lock_path.string()));
    }
    // NotListening leaves last_error as it was, so running out of patience reports the default
    // text set above.
    switch (hand_off(socket_path, self, last_error)) {
      case Handoff::Done: return Outcome(HandedOff{});
      case Handoff::Failed: return std::unexpected(last_error);
      case Handoff::NotListening: break;
    }
    // The holder is between taking the lock and listening, or is just
    // ending; both pass quickly.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(last_error);
    // The next round tries the lock again, so a launch that waited for an ending instance can
    // become the instance itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SingleInstance::start(Handler handler) {
  if (impl_->thread.joinable()) return;
  // Stored before the thread starts, because serve() reads it without a lock. A second start()
  // returns above and leaves the first handler in place.
  impl_->handler = std::move(handler);
  impl_->thread = std::thread([this] {
    set_thread_name("tallowmere-single-instance");
    serve();
  });
}

void SingleInstance::serve() {
  const uid_t own_uid = ::geteuid();
  while (true) {
    pollfd fds[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->wake_pipe[0], POLLIN, 0}};
    int r = ::poll(fds, impl_->wake_pipe[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      log::error("tallowmere_lib", "single instance: poll failed", {{"error", std::strerror(errno)}});
      return;
    }
    // Looked at before the connection, so a request to stop wins over a waiting peer.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the peer. Another user's process is turned away
    // before a byte of its data is read, and gets no answer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != own_uid) {
      log::warn("tallowmere_lib", "single instance: refused a peer of another user");
      ::close(fd);
      continue;
    }
    auto line = read_line(fd, k_peer_timeout_ms);
    auto launch = line ? decode(*line) : std::unexpected(line.error());
    if (!launch) {
      log::warn("tallowmere_lib", "single instance: dropped a malformed launch", {{"error", launch.error()}});
      write_all(fd, "error\n");
      ::close(fd);
      continue;
    }
    // Runs on this thread and before the answer: while the handler works, other peers wait, and
    // one that takes over 4 seconds makes the launching process report a failure.
    if (impl_->handler) impl_->handler(std::move(*launch));
    write_all(fd, "ok\n");
    ::close(fd);
  }
}

// hand_off() ends the text with a newline and read_line stops at the first one, so the dumped JSON
// must not contain a raw newline.
std::string SingleInstance::encode(const Launch& launch) {
  json::Json j = json::Json::object();
  j["args"] = launch.args;
  j["cwd"] = launch.cwd;
  return json::dump(j);
}

std::expected<Launch, std::string> SingleInstance::decode(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return std::unexpected(parsed.error());
  json::RecordReader reader(*parsed);
  Launch launch;
  launch.args = reader.required<std::vector<std::string>>("args");
  launch.cwd = reader.or_default<std::string>("cwd", "");
  // Covers both reads above: launch is not to be used before this check. A missing cwd is no error
  // and reads as empty.
  if (!reader.ok()) return std::unexpected(reader.error());
  return launch;
}

}  // namespace tallowmere::platform
