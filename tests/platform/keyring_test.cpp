// The sealing key's keyring is asked once per run: a missing or locked
// keyring costs the user one prompt at most, never one per token, tells
// them once that the sign-in will not outlast the run, and never has its
// existing key replaced.
#include <gtest/gtest.h>


#include "platform/secret.h"
#include "util/notices.h"

namespace tallowmere::platform {
namespace {

class FakeKeyring final : public Keyring {
 public:
  enum class Mode { Absent, Locked, Fresh, Holding } mode = Mode::Fresh;
  std::string key_text;
  int lookups = 0, stores = 0;

  std::expected<std::optional<std::string>, std::string> lookup() override {
    ++lookups;
    if (mode == Mode::Absent) return std::unexpected(std::string("The name org.freedesktop.secrets was not provided"));
    if (mode == Mode::Holding) return std::optional<std::string>(key_text);
    return std::optional<std::string>();  // none, or the unlock was dismissed
  }
  std::expected<bool, std::string> exists() override { return mode == Mode::Locked || mode == Mode::Holding; }
  std::expected<void, std::string> store(std::string_view text) override {
    ++stores;
    key_text = std::string(text);
    mode = Mode::Holding;
    return {};
  }
};

class KeyringProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override { notices::reset(); }
  void TearDown() override { notices::reset(); }
};

TEST_F(KeyringProtectorTest, AMissingOrLockedKeyringIsAskedOnceAndTheUserToldOnce) {
  struct Case {
    const char* name;
    FakeKeyring::Mode mode;
    const char* error;
  };
  const Case cases[] = {
      {"no keyring", FakeKeyring::Mode::Absent, "Secret Service unavailable: "},
      {"unlock dismissed", FakeKeyring::Mode::Locked, "the keyring is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notices::reset();
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->mode = c.mode;
    auto protector = keyring_data_protector(keyring);
    // A sign-in writes each token slot in turn.
    for (int token = 0; token < 5; ++token) {
      auto sealed = protector->protect("{\"id_token\":\"t\"}");
      ASSERT_FALSE(sealed.has_value());
      EXPECT_TRUE(sealed.error().starts_with(c.error)) << sealed.error();
    }
    EXPECT_FALSE(protector->unprotect("sealed").has_value());
    EXPECT_EQ(keyring->lookups, 1);
    EXPECT_EQ(keyring->stores, 0) << "the existing key was replaced";
    auto told = notices::all();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].id, "session-not-kept");
    EXPECT_NE(told[0].text.find("sign"), std::string::npos) << told[0].text;
  }
}

TEST_F(KeyringProtectorTest, AFreshKeyringGetsOneKeyThatOpensWhatItSealed) {
  auto keyring = std::make_shared<FakeKeyring>();
  auto protector = keyring_data_protector(keyring);
  auto first = protector->protect("one");
  auto second = protector->protect("two");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(keyring->stores, 1);
  EXPECT_EQ(protector->unprotect(*second).value_or(""), "two");

  // The next run finds the key in the keyring and opens the file.
  auto next_run = keyring_data_protector(keyring);
  EXPECT_EQ(next_run->unprotect(*first).value_or(""), "one");
  EXPECT_EQ(keyring->stores, 1);
  EXPECT_TRUE(notices::all().empty());
}

}  // namespace
}  // namespace tallowmere::platform
