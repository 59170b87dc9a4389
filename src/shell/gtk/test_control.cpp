/*
 * Lets a test drive the shell through a Unix socket that carries one JSON request and one JSON
 * answer per line. A background thread accepts one client at a time, reads lines, posts each valid
 * request to the main loop and blocks until its answer arrives. The waiting request is also kept
 * under a mutex, so that shutdown can answer it when the main loop no longer will. A pipe wakes
 * the thread from its polls so it can be joined.
 */
#include "shell/gtk/test_control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/gtk/gtk_shell.h"
#include "util/log.h"

namespace tallowmere::shell::gtk {

struct TestControl::Impl {
  GtkShell* shell = nullptr;
  std::function<json::Json()> status;
  int listen_fd = -1;
  // The byte written at shutdown is never read, so the pipe stays readable: it first ends
  // serve_client and then the poll in serve.
  int wake[2] = {-1, -1};
  std::string path;
  std::thread thread;
  // The request waiting for the main thread, answered at shutdown if the
  // loop ended before it ran.
  std::mutex pending_mutex;
  std::shared_ptr<std::promise<std::string>> pending;
  // Shared with the posted handler. Setting a promise twice throws, so the handler and
  // answer_pending both go through this flag and the first one wins.
  std::shared_ptr<std::once_flag> pending_once;

  void answer_pending(const std::string& text) {
    std::lock_guard lock(pending_mutex);
    if (pending) {
      // Does nothing if the handler has already answered.
      std::call_once(*pending_once, [&] { pending->set_value(text); });
      pending.reset();
    }
  }

  // Runs on the main thread; answers through `done` exactly once.
  void handle(const json::Json& request, std::function<void(std::string)> done) {
    auto err = [&](std::string message) { done(json::dump(json::Json{{"err", std::move(message)}})); };
    // Takes text that is already JSON and splices it in unchanged: "null" becomes {"ok":null}.
    // Plain strings must be serialised first.
    auto ok_json = [&](const std::string& text) { done("{\"ok\":" + text + "}"); };
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) return err("no op");
    const std::string op = request["op"];
    const std::string window = request.value("window", std::string("main"));
    if (op == "status") {
      // Without a status callback the answer starts as an empty object. pagesReady is set last and
      // replaces a field of that name from the callback.
      json::Json s = status ? status() : json::Json::object();
      s["pagesReady"] = shell->pages_ready();
      return ok_json(json::dump(s));
    }
    if (op == "window") {
      auto props = shell->window_properties_json(window);
      return props ? ok_json(*props) : err(props.error());
    }
    if (op == "state") {
      auto st = shell->window_state(window);
      if (!st) return err(st.error());
      json::Json j{{"visible", st->visible},     {"focused", st->focused},       {"minimised", st->minimised},
                   {"x", st->position.x},        {"y", st->position.y},          {"width", st->size.width},
                   {"height", st->size.height},  {"clickThrough", st->click_through}};
      return ok_json(json::dump(j));
    }
    if (op == "eval") {
      // The result may arrive after handle has returned, so the callback keeps its own copy of
      // `done` and captures nothing local by reference.
      shell->evaluate(window, request.value("js", std::string("return null;")),
                      [done](std::expected<std::string, std::string> r) {
                        if (r) done("{\"ok\":" + *r + "}");
                        else done(json::dump(json::Json{{"err", r.error()}}));
                      });
      return;
    }
    if (op == "screenshot") {
      shell->snapshot(window, request.value("path", std::string()), [done](Result r) {
        done(r ? std::string("{\"ok\":null}") : json::dump(json::Json{{"err", r.error()}}));
      });
      return;
    }
    if (op == "size") {
      // As a user's drag asks: the window keeps its minimum size.
      const auto width = request.value("width", 0);
      const auto height = request.value("height", 0);
      auto r = shell->set_window_size(window, {width, height});
      return r ? ok_json("null") : err(r.error());
    }
    if (op == "show") {
      auto r = shell->show_window(window);
      return r ? ok_json("null") : err(r.error());
    }
    if (op == "notify") {
      auto r = shell->notify(request.value("title", std::string()), request.value("body", std::string()));
      return r ? ok_json("null") : err(r.error());
    }
    if (op == "close") {
      auto r = shell->request_close(window);
      return r ? ok_json("null") : err(r.error());
    }
    err("unknown op " + op);
  }

  // Returns when the client hangs up, on an error or at shutdown; the caller closes the
  // descriptor.
  void serve_client(int fd) {
    std::string buffer;
    char chunk[4096];
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the client's data, so shutdown wins even if more requests are waiting.
      if (fds[1].revents) return;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      // A read can end inside a line or hold several. The unfinished tail stays buffered until its
      // newline arrives, and is dropped if the client leaves first.
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        auto request = json::parse_strict(line);
        auto promise = std::make_shared<std::promise<std::string>>();
        auto once = std::make_shared<std::once_flag>();
        auto future = promise->get_future();
        if (!request) {
          // A line that does not parse is answered on this thread, without involving the main
          // loop.
          promise->set_value(json::dump(json::Json{{"err", request.error()}}));
        } else {
          {
            // Published before posting, so shutdown can find the request even if the main loop
            // never runs it.
            std::lock_guard lock(pending_mutex);
            pending = promise;
            pending_once = once;
          }
          // The task shares ownership of the promise and the flag, so both stay valid if it runs
          // after this loop has moved on.
          shell->post([this, req = std::move(*request), promise, once] {
            handle(req, [promise, once](std::string answer) {
              std::call_once(*once, [&] { promise->set_value(std::move(answer)); });
            });
          });
        }
        // Blocks until the handler or answer_pending sets the value, so requests are handled
        // strictly one after another.
        std::string answer = future.get() + "\n";
        {
          std::lock_guard lock(pending_mutex);
          pending.reset();
        }
        // MSG_NOSIGNAL turns a client that has gone away into an error return; otherwise SIGPIPE
        // could end the process.
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  // While one client is served, others wait in the listen queue.
  void serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_client(fd);
      ::close(fd);
    }
  }
};

TestControl::TestControl() : impl_(std::make_unique<Impl>()) {}

TestControl::~TestControl() {
  // Has to come before the join: the thread may be blocked on an answer, where the wake pipe
  // cannot reach it.
  impl_->answer_pending("{\"err\":\"the program is exiting\"}");
  if (impl_->thread.joinable()) {
    (void)!::write(impl_->wake[1], "x", 1);
    impl_->thread.join();
  }
  // Closed only after the join, because the thread polls these descriptors.
  for (int fd : {impl_->listen_fd, impl_->wake[0], impl_->wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (!impl_->path.empty()) ::unlink(impl_->path.c_str());
}

// Returns null both when the variable is unset or empty and when the socket cannot be set up. The
// shell is kept by pointer and must outlive the result.
std::unique_ptr<TestControl> TestControl::start_from_environment(GtkShell& shell, std::function<json::Json()> status) {
  const char* path = std::getenv(k_variable);
  if (path == nullptr || *path == '\0') return nullptr;
  std::unique_ptr<TestControl> control(new TestControl());
  auto& impl = *control->impl_;
  impl.shell = &shell;
  impl.status = std::move(status);
  impl.path = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminator: with Linux's 108-byte field, 107 characters is the
  // longest accepted.
  if (impl.path.size() >= sizeof addr.sun_path || ::pipe2(impl.wake, O_CLOEXEC) != 0) return nullptr;
  // The unlink that follows clears a socket file left by an earlier run, which would make bind
  // fail.
  std::memcpy(addr.sun_path, impl.path.c_str(), impl.path.size() + 1);
  ::unlink(impl.path.c_str());
  impl.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0 || ::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listen_fd, 4) != 0) {
    log::error("tallowmere_lib::shell", "test control socket failed", {{"error", std::strerror(errno)}});
    // An empty path keeps the destructor from unlinking a file this object did not set up.
    impl.path.clear();
    return nullptr;
  }
  log::info("tallowmere_lib::shell", "test control socket listening", {{"path", impl.path}});
  // Started last, once every field the thread reads is set. The reference stays valid because Impl
  // is on the heap and the destructor joins before freeing it.
  impl.thread = std::thread([&impl] { impl.serve(); });
  return control;
}

}  // namespace tallowmere::shell::gtk
