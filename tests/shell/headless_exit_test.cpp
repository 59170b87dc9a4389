// The end of the headless program while work is still in flight: a speech
// model download and a service call, both from a host that accepts
// connections and never answers. The program must still end by itself,
// answer the call it cut short, and let no thread run on into its exit
// (where one would crash it, or be reported by the sanitizers).
#include <gtest/gtest.h>

#include <string>

#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/stalled_contacts.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

TEST(HeadlessExit, EndsWithZeroAndNothingLeftRunningWhileWorkHangs) {
  struct Case {
    const char* name;
    // tray_quit while input stays open; otherwise the end of input.
    bool quit;
    // A call that waits on the silent host when the end comes. At the end
    // of input the driver would wait for its answer first (for 30 s), so
    // only the quit case has one.
    bool hanging_call;
  };
  const Case cases[] = {
      {"end of input", false, false},
      {"tray_quit", true, false},
      {"tray_quit with a call waiting", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledContacts hosts;
    ASSERT_TRUE(hosts.start().has_value());
    FakeService& svc = hosts.svc;
    SilentHost& silent = hosts.silent;
    HeadlessSession session(hosts.args(),
                            {{"TALLOWMERE_MODEL_HOST", silent.base_url()}, {"TALLOWMERE_WHISPER_THREADS", "1"}});
    // The speech models are fetched from start-up on.
    ASSERT_TRUE(silent.wait_for_connections(1));
    if (c.hanging_call) {
      auto signed_in = sign_in_through_driver(session, svc);
      ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
      const std::size_t before = silent.accepted();
      session.call_async("hang", "get_settings");
      ASSERT_TRUE(silent.wait_for_connections(before + 1));
    }

    int status = -1;
    if (c.quit) {
      const OrderedJson quit = session.call("tray_quit");
      EXPECT_TRUE(quit.contains("ok")) << json::dump(quit);
      status = session.wait_exit();
    } else {
      status = session.finish();
    }
    EXPECT_EQ(status, 0) << session.stderr_text();
    if (c.hanging_call) {
      // The call cut short still has its one answer, an error.
      int answers = 0;
      for (const auto& line : session.seen()) {
        if (line.contains("id") && line["id"] == "hang") {
          ++answers;
          EXPECT_TRUE(line.contains("err")) << json::dump(line);
        }
      }
      EXPECT_EQ(answers, 1);
    }
    const std::string err = session.stderr_text();
    for (const char* fault : {"terminate called", "Sanitizer", "runtime error:"}) {
      EXPECT_EQ(err.find(fault), std::string::npos) << fault << "\n" << err;
    }
  }
}

}  // namespace
}  // namespace tallowmere::test
