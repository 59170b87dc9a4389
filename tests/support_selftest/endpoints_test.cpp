// The endpoints written for a fake service read back through the program's
// own loader unchanged, with and without a test authority.
#include <gtest/gtest.h>

#include "support/endpoints.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

TEST(Endpoints, WrittenFileLoadsBackAsTheSameSettings) {
  for (bool tls : {false, true}) {
    FakeService svc;
    ASSERT_TRUE(svc.start({.tls = tls}).has_value());
    TempDir dir;
    backend::EndpointsFile written = endpoints_for(svc);
    ASSERT_TRUE(write_endpoints_file(written, dir / "endpoints.json").has_value());
    auto loaded = backend::load_endpoints_file(dir / "endpoints.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->config, written.config);
    EXPECT_EQ(loaded->extra_ca_file, written.extra_ca_file);
    EXPECT_EQ(loaded->extra_ca_file.has_value(), tls);
    EXPECT_EQ(loaded->config.auth_domain, svc.host_and_port());
    EXPECT_EQ(loaded->config.oauth_redirect_uri, "tallowmere-dev://auth");
  }
}

}  // namespace
}  // namespace tallowmere::test
