// The standalone development service starts, announces where it listens,
// writes the files a developer points the program at, serves the sign-in
// routes and stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "backend/config.h"
#include "support/temp_dir.h"
#include "support_selftest/curl_call.h"
#include "util/fs.h"

extern char** environ;

namespace tallowmere::test {
namespace {

// Reads the child's output until `marker` has been seen or the deadline passes.
std::string read_until(int fd, std::string_view marker, std::chrono::seconds timeout) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole text is searched again after each read, so a marker split over two reads is still
  // found.
  while (text.find(marker) == std::string::npos) {
    // The wait is recomputed from a fixed deadline, so a child that prints in small bursts cannot
    // stretch the total time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means the child closed its output. What was gathered so far is still returned, so the
    // caller can print it on failure.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(DevService, ServesSignInAndStopsOnSigterm) {
  TempDir dir;
  const std::string program = std::string(TALLOWMERE_BINARY_DIR) + "/tests/tallowmere-devservice";
  const std::string ca = (dir / "ca.pem").string();
  const std::string endpoints = (dir / "endpoints.json").string();
  std::vector<std::string> args = {program, "--port", "0", "--ca-out", ca, "--endpoints-out", endpoints};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copy that dup2 places on its standard
  // output does not carry the flag.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The address is cut from the text read up to this marker, so the service has to print its
  // address line first.
  std::string banner = read_until(out[0], "route families:", std::chrono::seconds{20});
  const std::string prefix = "listening on ";
  auto at = banner.find(prefix);
  ASSERT_NE(at, std::string::npos) << banner;
  std::string base = banner.substr(at + prefix.size(), banner.find('\n', at) - at - prefix.size());
  EXPECT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;

  auto file = fs::read_file(endpoints);
  ASSERT_TRUE(file.has_value());
  auto parsed = backend::parse_endpoints(*file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->config.api_base, base);
  EXPECT_EQ(parsed->config.oauth_redirect_uri, "tallowmere-dev://auth");
  EXPECT_EQ(parsed->extra_ca_file, std::filesystem::path(ca));

  // The sign-in page for a person, trusted through the written authority.
  CurlResult page = perform({.url = base + "/launch?state=s&challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGrSzfm4Tc",
                             .ca_file = ca});
  EXPECT_EQ(page.code, CURLE_OK) << curl_easy_strerror(page.code);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/oauth2/authorize/decision"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the signal would not count as exited, so this shows that the service
  // handled SIGTERM and returned by itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace tallowmere::test
