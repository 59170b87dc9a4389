/*
 * Checks the path of a deep link from raw text to its effects. The first tests cover the pure
 * steps: normalising a URL, listing the accepted schemes and picking out a sign-in return. The
 * rest send whole JSON payloads through on_deep_link and look at the events the main window
 * received, the sign-ins started, the window's visibility and the log.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/deep_link.h"
#include "ipc/events.h"
#include "shell/headless/headless_shell.h"
#include "util/log.h"

namespace tallowmere::app {
namespace {

using shell::HeadlessShell;

// The scheme and host come back in lower case, while the path and query keep theirs. Any scheme
// passes, as mailto shows; telling our own links apart is left to find_auth_callback. A space or a
// missing scheme gives no value.
TEST(DeepLink, UrlsAreCheckedAndWrittenBackNormalised) {
  struct Case {
    std::string_view text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"tallowmere://auth?code=x&state=y", "tallowmere://auth?code=x&state=y"},
      {"TALLOWMERE://Auth/Path?Q=1", "tallowmere://auth/Path?Q=1"},
      {"tallowmere-dev://auth?error=denied", "tallowmere-dev://auth?error=denied"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"not a url", std::nullopt},
      {"tallowmere://auth?code=a b", std::nullopt},
      {"://auth", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalise_url(c.text), c.expected);
  }
}

// A redirect that already uses the standard scheme adds no duplicate.
TEST(DeepLink, TheDevelopmentRedirectAddsItsScheme) {
  EXPECT_EQ(deep_link_schemes("tallowmere://auth"), (std::vector<std::string>{"tallowmere"}));
  EXPECT_EQ(deep_link_schemes("tallowmere-dev://auth"), (std::vector<std::string>{"tallowmere", "tallowmere-dev"}));
}

// The first match wins, so code=1 is chosen over code=2, and links that do not match are skipped
// on the way. The https row holds our address only inside its query, so a plain text search would
// wrongly accept it.
TEST(DeepLink, OnlyASignInReturnOfOurSchemesIsAnAuthCallback) {
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"tallowmere://auth?code=1", "tallowmere://auth?code=2"}, "tallowmere://auth?code=1"},
      {{"tallowmere://thread/1", "tallowmere-dev://auth?code=3"}, "tallowmere-dev://auth?code=3"},
      {{"https://evil.example/?next=tallowmere://auth"}, std::nullopt},
      {{"tallowmere://thread/1"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_auth_callback(c.urls), c.expected);
}

class OnDeepLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets debug lines through, so the log checks see them as well as the higher levels.
    log::set_filter(*log::Filter::parse("debug"));
    log::set_console_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    // Records the URL instead of starting a real sign-in.
    set_auth_callback_starter([this](shell::Shell&, std::string url) { started_.push_back(std::move(url)); });
    // Hidden first, so that a visible window later can only be the work of on_deep_link.
    ASSERT_TRUE(shell_.hide_window(shell::k_main_window));
  }
  void TearDown() override {
    // The sink and the starter both hold a pointer to this fixture, so they must go before it is
    // destroyed.
    log::set_console_sink(nullptr);
    set_auth_callback_starter(nullptr);
  }
  std::vector<std::string> deep_link_events() {
    std::vector<std::string> out;
    for (const auto& b : shell_.received(shell::k_main_window)) {
      if (b.event == ipc::events::k_deep_link) out.push_back(b.payload_json);
    }
    return out;
  }
  std::string log_text() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  HeadlessShell shell_;
  std::vector<std::string> started_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(OnDeepLink, BroadcastsEveryUrlStartsOneSignInAndShowsTheMainWindow) {
  on_deep_link(shell_, R"(["tallowmere://auth?code=secret&state=s1","tallowmere://thread/9?x=1"])");
  shell_.run_pending();
  // One event carries the whole list; the links are not sent one by one.
  EXPECT_EQ(deep_link_events(),
            (std::vector<std::string>{R"(["tallowmere://auth?code=secret&state=s1","tallowmere://thread/9?x=1"])"}));
  EXPECT_EQ(started_, (std::vector<std::string>{"tallowmere://auth?code=secret&state=s1"}));
  EXPECT_TRUE(shell_.window_state(shell::k_main_window)->visible);
  const auto log = log_text();
  EXPECT_NE(log.find("url=tallowmere://auth"), std::string::npos) << log;
  EXPECT_NE(log.find("url=tallowmere://thread/9"), std::string::npos) << log;
  // The two searches above would also match a URL logged with its query. This one proves the query
  // was left out, while the page and the sign-in still get it in full.
  EXPECT_EQ(log.find("secret"), std::string::npos) << "a sign-in code reached the log";
}

// A payload is taken whole or not at all. The last two begin with a valid sign-in link, yet the
// bad second entry keeps even that one from being broadcast or started.
TEST_F(OnDeepLink, AMalformedPayloadChangesNothing) {
  for (std::string_view payload : {"not json", R"({"url":"tallowmere://auth"})", R"(["tallowmere://auth", 5])",
                                   R"(["tallowmere://auth", "no url here"])"}) {
    SCOPED_TRACE(payload);
    on_deep_link(shell_, payload);
    shell_.run_pending();
    EXPECT_TRUE(deep_link_events().empty());
    EXPECT_TRUE(started_.empty());
    EXPECT_FALSE(shell_.window_state(shell::k_main_window)->visible);
  }
}

}  // namespace
}  // namespace tallowmere::app
