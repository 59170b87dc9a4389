/*
 * Runs the real program as a child process in a private directory tree and drives it over a Unix
 * socket that carries one line of JSON each way. Spawned owns a child process and reaps it;
 * AppHarness builds the environment, starts the window manager and the program, and sends
 * requests. Changes to the environment have to come before start(), because the child gets its
 * copy when it is spawned. Failures throw with the child's output in the message where that helps.
 */
#include "support/app_harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tallowmere::test {

namespace {

// A non-empty environment variable overrides the path from the build; an empty one counts as
// unset.
std::filesystem::path program() {
  const char* bin = std::getenv("TALLOWMERE_BIN");
  if (bin && *bin) return bin;
  return std::filesystem::path(TALLOWMERE_BINARY_DIR) / "tallowmere";
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started; its exit status is ignored. The parent closes its write end before reading, or the loop
// would never see end of file, and it reads before waiting so that a full pipe cannot block the
// child.
std::string run_capture(const std::vector<std::string>& argv) {
  std::string out;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pipefd[0]);
  return out;
}

}  // namespace

// Gives the reason why tests that need a display cannot run, or nothing if they can.
std::optional<std::string> display_unavailable() {
  if (const char* why = std::getenv("TALLOWMERE_NO_DISPLAY"); why && *why) return std::string(why);
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "no DISPLAY: run these tests through ctest, which starts xvfb-run";
  return std::nullopt;
}

Spawned::Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that errors land in the same file as normal output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

// A child that was already waited for is left alone, since its process id may belong to another
// process by now. SIGKILL cannot be ignored, so the wait after it ends.
Spawned::~Spawned() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGTERM (15) gives
// 143. The result is stored, and later calls return it again. Nothing is returned when the
// deadline passes; a deadline of 0 ms still checks once.
std::optional<int> Spawned::wait(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

void Spawned::signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

// The directories are open to their owner alone, as the XDG rules demand of a runtime directory.
AppHarness::AppHarness() {
  for (const char* sub : {"data", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(dir_.path() / sub);
    ::chmod((dir_.path() / sub).c_str(), 0700);
  }
  socket_ = dir_.path() / "runtime" / "control.sock";
}

// Asks the program to end and allows it ten seconds; if it is still running then, the destructor
// of Spawned kills it.
AppHarness::~AppHarness() {
  if (fd_ >= 0) ::close(fd_);
  if (app_) {
    app_->signal(SIGTERM);
    app_->wait(10s);
  }
}

// The map keeps one value per name, and later writes win: first the inherited variables, then the
// harness's own, then those a test added.
std::vector<std::string> AppHarness::environment() const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // Splits at the first equals sign, so a value may contain more of them.
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
  env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
  env["XDG_CACHE_HOME"] = (dir_.path() / "cache").string();
  env["XDG_RUNTIME_DIR"] = (dir_.path() / "runtime").string();
  env["TALLOWMERE_TEST_CONTROL"] = socket_.string();
  env["NO_AT_BRIDGE"] = "1";
  env["NO_COLOR"] = "1";
  for (const auto& kv : extra_env_) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

void AppHarness::pause() { std::this_thread::sleep_for(10ms); }

void AppHarness::start_window_manager() {
  std::string last;
  // Starting openbox proves nothing yet; it counts as ready once the root window names a window
  // manager. The last xprop answer is kept for the error message.
  bool managed = wait_until(
      [&] {
        // A window manager that gave up (the server was still busy) is
        // started again until the deadline.
        if (!window_manager_ || window_manager_->wait(0ms)) {
          window_manager_ = std::make_unique<Spawned>(std::vector<std::string>{"openbox", "--sm-disable"},
                                                      environment(), dir_.path() / "openbox.log");
        }
        last = run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
        return last.find("window id") != std::string::npos;
      },
      30s);
  if (!managed) {
    std::ifstream log(dir_.path() / "openbox.log");
    std::stringstream ss;
    ss << log.rdbuf();
    throw std::runtime_error("openbox did not take over the screen; xprop said: " + last + "\nopenbox said:\n" +
                             ss.str());
  }
}

// Waits in two stages of up to 30 s each: first until the control socket accepts a connection,
// then until the program reports its pages and setup as done.
void AppHarness::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  app_ = std::make_unique<Spawned>(argv, environment(), dir_.path() / "app.log");
  bool connected = wait_until([&] {
    // Throwing here ends the wait at once if the program has died, and does not use up the 30 s.
    if (app_->wait(0ms)) throw std::runtime_error("the program ended during start-up:\n" + output());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    return false;
  }, 30s);
  if (!connected) throw std::runtime_error("no test control socket:\n" + output());
  bool ready = wait_until([&] {
    // A missing key counts as false, so an early, incomplete status just means another try.
    auto s = request({{"op", "status"}});
    return s.value("pagesReady", false) && s.value("setupDone", false);
  }, 30s);
  if (!ready) throw std::runtime_error("pages not ready:\n" + output());
}

// Returns the exit code of a second launch in the same environment, or nothing if it is still
// running at the deadline; it is then killed as the local object goes away.
std::optional<int> AppHarness::launch_again(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Spawned second(argv, environment(), dir_.path() / "second.log");
  return second.wait(deadline);
}

json::Json AppHarness::request(const json::Json& req, std::chrono::milliseconds deadline) {
  if (fd_ < 0) throw std::runtime_error("not connected");
  std::string line = json::dump(req) + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error here; otherwise SIGPIPE would end the test
  // process.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("control socket write failed");
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string answer;
  char c;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("control socket timed out on " + json::dump(req));
    pollfd p{fd_, POLLIN, 0};
    // On a timeout or an interruption the loop goes round again and works out the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Reading one byte at a time never takes anything beyond the newline that ends the answer.
    if (::read(fd_, &c, 1) != 1) throw std::runtime_error("control socket closed:\n" + output());
    if (c == '\n') break;
    answer += c;
  }
  auto parsed = json::parse_strict(answer);
  if (!parsed) throw std::runtime_error("bad control answer: " + answer);
  if (parsed->contains("err")) throw std::runtime_error("control error: " + json::dump((*parsed)["err"]));
  return (*parsed)["ok"];
}

std::string AppHarness::output() const {
  std::ifstream in(dir_.path() / "app.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void AppHarness::record_browser() {
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream opener(bin / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_.path() / "opened.txt").string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  add_environment("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

// Returns an empty string while nothing has been opened.
std::string AppHarness::first_opened_url() const {
  std::ifstream in(dir_.path() / "opened.txt");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace tallowmere::test
