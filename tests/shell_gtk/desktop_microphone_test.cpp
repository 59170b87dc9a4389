// The desktop program's microphone is the sound server's default source:
// with no server to reach, it reports no usable microphone and a hero turn
// is refused with the microphone message (a simulated one would answer
// "not determined" and start recording).
#include <gtest/gtest.h>

#include <string>

#include "support/app_harness.h"

namespace tallowmere::test {
namespace {

json::Json invoke_from_main(AppHarness& app, const std::string& name) {
  return app.eval("main", "try { return {ok: await window.__TALLOWMERE__.invoke(" + json::dump(json::Json(name)) +
                              ", {})}; } catch (e) { return {err: e}; }");
}

TEST(DesktopMicrophone, WithoutASoundServerNoTurnStarts) {
  if (auto why = display_unavailable()) GTEST_SKIP() << "desktop tests skipped: " << *why;
  AppHarness app;
  app.add_environment("PULSE_SERVER=unix:" + (app.dir().path() / "no-sound-server").string());
  app.start();

  const auto permissions = invoke_from_main(app, "check_permissions");
  // Read out as text: g++ 12 at -O3 takes the inlined comparison of a JSON
  // value with a C string for an out-of-bounds read and fails the build.
  const std::string microphone =
      permissions.value(json::Json::json_pointer("/ok/microphone"), std::string("<missing>"));
  EXPECT_EQ(microphone, "denied") << permissions.dump();
  EXPECT_EQ(invoke_from_main(app, "toggle_hero_turn"),
            (json::Json{{"err", "Microphone access is off — turn it on in Windows Settings ▸ Privacy & security ▸ "
                                "Microphone"}}));
}

}  // namespace
}  // namespace tallowmere::test
