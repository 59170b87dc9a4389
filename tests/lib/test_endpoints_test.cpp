// The desktop program's endpoints override: honoured only in a test run
// (with the test control socket), and a named file that cannot be used is an
// error rather than a silent fall-back to the build's services.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "lib/test_endpoints.h"
#include "support/temp_dir.h"

namespace tallowmere {
namespace {

// The environment reaches the code under test through a lookup function, so the cases can combine
// the two variables without touching the real process environment.
TEST(TestEndpoints, OnlyATestRunUsesTheNamedFile) {
  test::TempDir dir;
  const auto good = (dir.path() / "endpoints.json").string();
  // The stream is a temporary, closed at the end of this statement, so the JSON is complete on
  // disk before a case reads it.
  std::ofstream(good) << R"({"auth_domain":"127.0.0.1:9","oauth_client_id":"client-1",)"
                         R"("oauth_redirect_uri":"tallowmere-dev://auth","api_base":"https://127.0.0.1:9",)"
                         R"("billing_api_base":"https://127.0.0.1:9","chat_api_base":"https://127.0.0.1:9",)"
                         R"("contacts_api_base":"https://127.0.0.1:9","integrations_api_base":"https://127.0.0.1:9",)"
                         R"("web_base":"https://127.0.0.1:9"})";
  const auto missing = (dir.path() / "missing.json").string();
  // No socket is ever created here: the cases depend on the variable holding a non-empty text, not
  // on something listening at the path.
  const auto control = (dir.path() / "control.sock").string();

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    enum { Build, File, Error } expect;
  };
  const Case cases[] = {
      {"nothing named", {{k_test_control_variable, control}}, Case::Build},
      {"named outside a test run", {{k_test_endpoints_variable, good}}, Case::Build},
      {"named with an empty control variable", {{k_test_endpoints_variable, good}, {k_test_control_variable, ""}},
       Case::Build},
      {"named in a test run", {{k_test_endpoints_variable, good}, {k_test_control_variable, control}}, Case::File},
      {"a missing file in a test run", {{k_test_endpoints_variable, missing}, {k_test_control_variable, control}},
       Case::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This stands in for getenv: an absent name gives nullptr, while a variable set to nothing
    // gives "", so both forms of "no control socket" are exercised. The returned pointer refers
    // into c.env, which outlives the call.
    auto got = test_endpoints_from([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    switch (c.expect) {
      case Case::Build:
        // The result has two layers. The outer one carries success or an error text, the inner one
        // whether an override applies, so falling back to the build's services is a success
        // holding nothing.
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_FALSE(got->has_value());
        break;
      case Case::File:
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->config.api_base, "https://127.0.0.1:9");
        EXPECT_EQ((*got)->config.oauth_client_id, "client-1");
        break;
      case Case::Error:
        ASSERT_FALSE(got.has_value());
        // The message has to name the variable, so whoever set it can tell which setting to
        // correct.
        EXPECT_NE(got.error().find(k_test_endpoints_variable), std::string::npos) << got.error();
        break;
    }
  }
}

}  // namespace
}  // namespace tallowmere
