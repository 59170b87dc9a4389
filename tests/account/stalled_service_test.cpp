// A service that accepts connections and never answers, seen through the
// headless driver: the calls waiting on it must not take the program with
// them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/stalled_contacts.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

TEST(StalledService, LocalCommandsAndANewSignInAnswerWhileSixtyFourCallsHang) {
  // Account settings live on the base that never answers; everything else
  // on the working service.
  StalledContacts hosts;
  ASSERT_TRUE(hosts.start().has_value());
  FakeService& svc = hosts.svc;
  SilentHost& silent = hosts.silent;
  HeadlessSession session(hosts.args());
  auto first = sign_in_through_driver(session, svc);
  ASSERT_TRUE(first.has_value()) << first.error();

  constexpr int k_hanging = 64;
  for (int i = 0; i < k_hanging; ++i) session.call_async(fmt::format("hang-{}", i), "get_settings");
  ASSERT_TRUE(silent.wait_for_connections(k_hanging));

  // Each answers within the session's deadline (generous; the figure is in
  // bench/service_call.cpp).
  const OrderedJson account = session.call("account_id");
  ASSERT_TRUE(account.contains("ok")) << json::dump(account);
  EXPECT_TRUE(account["ok"].is_string());
  const OrderedJson signed_in = session.call("is_signed_in");
  ASSERT_TRUE(signed_in.contains("ok")) << json::dump(signed_in);
  EXPECT_EQ(signed_in["ok"]["signedIn"], true);
  const OrderedJson stored =
      session.call("persist_assistant_attachment", OrderedJson{{"base64", "aGk="}, {"mime", "text/plain"}});
  ASSERT_TRUE(stored.contains("ok")) << json::dump(stored);
  EXPECT_TRUE(stored["ok"].get<std::string>().starts_with("local-"));
  auto second = sign_in_through_driver(session, svc);
  ASSERT_TRUE(second.has_value()) << second.error();

  // The host going away ends the waiting calls, each with its own answer.
  silent.stop();
  std::set<std::string> failed;
  auto file = [&](const OrderedJson& line) {
    if (line.contains("id") && line["id"].is_string() && line.contains("err")) failed.insert(line["id"].get<std::string>());
  };
  for (const auto& line : session.seen()) file(line);
  while (failed.size() < k_hanging) {
    const OrderedJson line = session.next();
    ASSERT_FALSE(line.is_null());
    file(line);
  }
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
