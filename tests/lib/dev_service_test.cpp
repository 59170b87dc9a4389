// The development service's authority is trusted only by a build that talks
// to the development service, and only when the variable names a usable
// certificate file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "lib/dev_service.h"
#include "support/temp_dir.h"

namespace tallowmere {
namespace {

// The result has three outcomes: an error, success without a path, and success with the path to
// trust. The table tells the last two apart, since ignoring the variable is not a failure.
TEST(DevServiceCa, OnlyADevelopmentBuildTrustsTheNamedAuthority) {
  test::TempDir dir;
  const auto good = (dir.path() / "ca.pem").string();
  std::ofstream(good) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const auto not_pem = (dir.path() / "notes.txt").string();
  std::ofstream(not_pem) << "hello\n";
  // Never created, so the path names no file.
  const auto missing = (dir.path() / "missing.pem").string();

  // A lookup that finds nothing yields the built-in defaults, which the test confirms below are
  // the development ones.
  const backend::BackendConfig development = backend::resolve_backend_config_with(
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  backend::BackendConfig production = development;
  production.auth_domain = "auth-prod.example.com";
  production.api_base = "https://api.example.com";
  // Changing a single endpoint is enough to stop the build counting as development.
  backend::BackendConfig half = development;
  half.chat_api_base = "https://chat.example.com";

  struct Case {
    const char* name;
    const char* file;  // the variable's value, null when unset
    const backend::BackendConfig* config;
    enum { None, Trusted, Error } expect;
  };
  const Case cases[] = {
      {"unset", nullptr, &development, Case::None},
      {"empty", "", &development, Case::None},
      {"development build", good.c_str(), &development, Case::Trusted},
      {"production build", good.c_str(), &production, Case::None},
      {"one production endpoint", good.c_str(), &half, Case::None},
      {"missing file", missing.c_str(), &development, Case::Error},
      {"not a certificate", not_pem.c_str(), &development, Case::Error},
  };
  EXPECT_TRUE(is_development_config(development));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is read through this function, so the real environment plays no part. Any other
    // name reads as unset.
    auto got = dev_service_ca_from(
        [&](const char* name) -> const char* {
          return std::string_view(name) == k_dev_service_ca_variable ? c.file : nullptr;
        },
        *c.config);
    switch (c.expect) {
      case Case::None:
        ASSERT_TRUE(got.has_value()) << got.error();
        // Succeeded, but with nothing to trust.
        EXPECT_FALSE(got->has_value());
        break;
      case Case::Trusted:
        ASSERT_TRUE(got.has_value()) << got.error();
        // The value is the file's path, not its contents.
        EXPECT_EQ(got->value_or(""), good);
        break;
      case Case::Error:
        ASSERT_FALSE(got.has_value());
        // The message must name the variable, so that the user knows which setting to correct.
        EXPECT_NE(got.error().find(k_dev_service_ca_variable), std::string::npos) << got.error();
        break;
    }
  }
}

}  // namespace
}  // namespace tallowmere
