// The Secret Service protector when no Secret Service answers: the usual
// state of a headless machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backend/secret_store.h"
#include "platform/secret.h"
#include "support/temp_dir.h"

namespace tallowmere::backend {
namespace {

// Points the session bus at a socket path inside the temporary folder that nothing creates, so
// connecting fails even on a desktop where a Secret Service is running.
class NoSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv. The
    // optional keeps "was not set" apart from "was empty", so TearDown can restore either.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  test::TempDir dir;
  std::optional<std::string> saved_;
};

TEST_F(NoSessionBus, TokensStayInMemoryAndNothingIsWrittenToDisk) {
  const auto path = dir.path() / "app" / "secrets.bin";
  auto file = std::make_shared<SecretFile>(SecretFile::Options{
      .path = [path]() -> std::expected<std::filesystem::path, std::string> { return path; },
      .protector = platform::linux_data_protector(),
      .legacy = platform::linux_legacy_credentials(),
  });
  FileSecretStore store(file);
  auto written = store.set("c/refresh_token", "refresh-secret");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().to_string().starts_with("os error: CryptProtectData: Secret Service unavailable"))
      << written.error().to_string();
  EXPECT_EQ(store.get("c/refresh_token").value(), "refresh-secret");
  // Neither the secrets nor a stand-in key reached the disk.
  std::size_t files = 0;
  // Walks the whole temporary folder and not just the target path, so a leftover temporary file or
  // a key stored beside it would count too. Folders may have been created and are not counted.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace tallowmere::backend
