/*
 * Exercises the sealed secrets file and the layers above it: the shared in-memory map, per-client
 * key scoping, and the adoption of sessions from older storage. A FileSecretStore works on a
 * SecretFile, which loads its map through the protector and seals the whole map again on a write.
 * ScopedSecretStore puts a client id in front of the keys of such a store. Tests reopen the same
 * path with a new SecretFile to see what reached the disk, since the first one would answer from
 * memory.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <cstring>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/auth.h"
#include "backend/mod.h"
#include "backend/secret_store.h"
#include "backend/setup.h"
#include "platform/secret.h"
#include "support/named_pipe.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace tallowmere::backend {
namespace {

using platform::sim::SimDataProtector;
using platform::sim::SimLegacyCredentials;

// An unsigned JWT whose payload is `payload_json`.
std::string jwt(std::string_view payload_json) {
  // The length macro includes the terminating NUL, which the resize after encoding cuts off again.
  // A NUL left in would end up inside the token.
  std::string b64(sodium_base64_ENCODED_LEN(payload_json.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(payload_json.data()),
                    payload_json.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  b64.resize(std::strlen(b64.c_str()));
  return "eyJhbGciOiJub25lIn0." + b64 + ".sig";
}

// The simulated protector and legacy credentials outlive a single SecretFile, so a test can switch
// the protector off and on, or reopen the file, and still unseal what was written before.
class SecretStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<SecretFile> open_file() {
    // Each call gives a new SecretFile with its own map, which stands for a restarted process.
    // Stores that should share one map must be given the same returned pointer.
    return std::make_shared<SecretFile>(SecretFile::Options{
        .path = [p = path()]() -> std::expected<std::filesystem::path, std::string> { return p; },
        .protector = protector,
        .legacy = legacy,
    });
  }
  std::filesystem::path path() const { return dir.path() / "ai.tallowmere.app" / "secrets.bin"; }
  std::string file_bytes() const { return fs::read_file(path()).value_or(std::string()); }
  // Unseals the file independently of the store. When that fails it gives "<unreadable>", which
  // matches none of the expected JSON texts.
  std::string plain_text() const { return protector->unprotect(file_bytes()).value_or("<unreadable>"); }

  test::TempDir dir;
  std::shared_ptr<SimDataProtector> protector = std::make_shared<SimDataProtector>();
  std::shared_ptr<SimLegacyCredentials> legacy = std::make_shared<SimLegacyCredentials>();
};

TEST_F(SecretStoreTest, FileHoldsTheSortedMapSealedAndPrivate) {
  auto file = open_file();
  FileSecretStore store(file);
  const std::string token = "eyJ-a-token-that-must-never-be-seen-in-the-clear";
  // Set out of order on purpose: "b" goes in before "a", and the file must list "a" first.
  ASSERT_TRUE(store.set("b", "2"));
  ASSERT_TRUE(store.set("a", "1"));
  ASSERT_TRUE(store.set("c/id_token", token));
  EXPECT_EQ(plain_text(), R"({"a":"1","b":"2","c/id_token":")" + token + R"("})");
  EXPECT_EQ(file_bytes().find(token), std::string::npos);
  // Key names are sealed as well as values.
  EXPECT_EQ(file_bytes().find("id_token"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(fs::temp_sibling(path())));

  // A second process (a new map over the same file) reads it back.
  FileSecretStore reopened(open_file());
  EXPECT_EQ(reopened.get("c/id_token").value(), token);
  // An absent key is a successful read that holds no value; it is not an error.
  EXPECT_EQ(reopened.get("zzz").value(), std::nullopt);
}

TEST_F(SecretStoreTest, InstancesOverOneFileShareTheMapAndDeletingAnAbsentKeyWritesNothing) {
  auto file = open_file();
  FileSecretStore a(file), b(file);
  // Removing a key that does not exist succeeds without a save, so the file is not even created.
  ASSERT_TRUE(b.remove("never-set"));
  EXPECT_FALSE(std::filesystem::exists(path()));
  ASSERT_TRUE(a.set("k", "v"));
  EXPECT_EQ(b.get("k").value(), "v");
  ASSERT_TRUE(b.remove("k"));
  // Removing the last key writes an empty map and leaves the file in place. An existing file also
  // keeps the legacy migration from running again.
  EXPECT_EQ(plain_text(), "{}");
}

// Six threads write three keys each, 18 in all; thread 2 writes "k20", "k21" and "k22". Because a
// save writes the whole map, a save of an older copy that finished last would lose keys, and the
// reopened store would show it.
TEST_F(SecretStoreTest, ConcurrentWritersAllReachTheFile) {
  auto file = open_file();
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([file, t] {
      FileSecretStore store(file);  // separate instances, one shared map
      for (int i = 0; i < 3; ++i) (void)store.set("k" + std::to_string(t) + std::to_string(i), "v");
    });
  }
  for (auto& w : writers) w.join();
  FileSecretStore reopened(open_file());
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reopened.get("k" + std::to_string(t) + std::to_string(i)).value(), "v");
  }
}

TEST_F(SecretStoreTest, WithoutASecretServiceNothingIsWrittenAndTheSessionLivesInMemory) {
  // Sealing now fails, so a write returns an error but the value stays readable from memory. The
  // caller must not take the error to mean that the change was undone.
  protector->set_available(false);
  FileSecretStore store(open_file());
  auto written = store.set("c/access_token", "secret-access");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().to_string().starts_with("os error: CryptProtectData: ")) << written.error().to_string();
  EXPECT_EQ(store.get("c/access_token").value(), "secret-access");
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(fs::temp_sibling(path())));
  // Once the service answers again the next write persists everything.
  protector->set_available(true);
  // A save covers the whole map, so this write also stores the access token whose own save failed
  // earlier.
  ASSERT_TRUE(store.set("c/id_token", "secret-id"));
  EXPECT_EQ(plain_text(), R"({"c/access_token":"secret-access","c/id_token":"secret-id"})");
}

TEST_F(SecretStoreTest, UnreadableFileStartsEmptyAndIsReplacedByTheNextWrite) {
  ASSERT_TRUE(fs::ensure_dir(path().parent_path()));
  struct Case { const char* name; std::string bytes; };
  // Four ways to be unreadable: not sealed, sealed by a protector with another key, sealed JSON
  // whose value is a number and not a string, and a valid map followed by extra text.
  const Case cases[] = {
      {"garbage", "not sealed at all"},
      {"other key", [] { SimDataProtector other; return other.protect(R"({"a":"1"})").value(); }()},
      {"not a map", protector->protect(R"({"a":1})").value()},
      {"trailing", protector->protect(R"({"a":"1"} x)").value()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::atomic_write(path(), c.bytes));
    // A new SecretFile for each case, because one that had already loaded would not read the
    // replaced bytes.
    FileSecretStore store(open_file());
    EXPECT_EQ(store.get("a").value(), std::nullopt) << c.name;
    ASSERT_TRUE(store.set("b", "2")) << c.name;
    // Only "b" is left: the "a" that three of the cases contain is not carried over into the new
    // file.
    EXPECT_EQ(plain_text(), R"({"b":"2"})") << c.name;
  }
}

// A named pipe where the secrets file belongs neither hangs the first read
// nor receives the secrets: the store starts empty and a save replaces it.
TEST_F(SecretStoreTest, APipeInPlaceOfTheFileIsNeverWaitedOn) {
  ASSERT_TRUE(fs::ensure_dir(path().parent_path()));
  ASSERT_TRUE(test::make_named_pipe(path()));
  FileSecretStore store(open_file());
  // Starts with a value, so the check for nullopt below shows that the read really ran and found
  // nothing.
  std::optional<std::string> value = "unset";
  EXPECT_TRUE(test::returns_without_a_writer(path(), [&] { value = store.get("a").value(); }));
  EXPECT_EQ(value, std::nullopt);
  // Reading the result back with plain_text works only because the save put a regular file in
  // place of the pipe.
  ASSERT_TRUE(store.set("a", "1"));
  EXPECT_EQ(plain_text(), R"({"a":"1"})");
}

TEST_F(SecretStoreTest, FailedRenameIsReportedAndTheChangeStaysInMemory) {
  // A folder where the file should be makes the rename fail.
  ASSERT_TRUE(fs::ensure_dir(path()));
  // A file cannot be renamed over a folder, and the entry inside also keeps the folder from being
  // empty.
  ASSERT_TRUE(fs::atomic_write(path() / "keep", "x"));
  FileSecretStore store(open_file());
  auto written = store.set("k", "v");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().text.starts_with("rename secrets file: ")) << written.error().text;
  EXPECT_EQ(store.get("k").value(), "v");
}

TEST_F(SecretStoreTest, ScopedStoreFilesKeysUnderTheClientId) {
  auto inner = std::make_shared<FileSecretStore>(open_file());
  ScopedSecretStore scoped("client1", inner);
  // An empty client id adds no prefix at all: the key is "id_token" and not "/id_token".
  ScopedSecretStore bare("", inner);
  ASSERT_TRUE(scoped.set("id_token", "x"));
  ASSERT_TRUE(bare.set("id_token", "y"));
  EXPECT_EQ(inner->get("client1/id_token").value(), "x");
  EXPECT_EQ(inner->get("id_token").value(), "y");
  EXPECT_EQ(plain_text(), R"({"client1/id_token":"x","id_token":"y"})");
}

TEST_F(SecretStoreTest, LegacyCredentialsAreMigratedWithTheirChunkRules) {
  // A value of the marker plus a count is a header for pieces stored under "#0", "#1" and so on.
  // Count 2 joins "abc" and "def" to "abcdef"; piece 9 lies outside the count and is ignored.
  legacy->put("access_token", "@tallowmere-chunks:2");
  legacy->put("access_token#0", "abc");
  legacy->put("access_token#1", "def");
  legacy->put("access_token#9", "beyond");
  legacy->put("id_token", "@tallowmere-chunks:");     // only the marker: kept as is
  legacy->put("refresh_token", "@tallowmere-chunks:+");  // a lone sign: kept as is
  legacy->put("expires_at", "@tallowmere-chunks:0");  // zero pieces: empty
  legacy->put("connection_host", "@tallowmere-chunks:2");  // piece 1 missing: skipped
  legacy->put("connection_host#0", "host");
  legacy->put("account_id", "@tallowmere-chunks:x");  // not a number: kept as is

  FileSecretStore store(open_file());
  EXPECT_EQ(store.get("access_token").value(), "abcdef");
  // connection_host is missing here because one of its two pieces was: a value with a gap is
  // dropped and not stored in part.
  EXPECT_EQ(plain_text(), R"({"access_token":"abcdef","account_id":"@tallowmere-chunks:x","expires_at":"",)"
                          R"("id_token":"@tallowmere-chunks:","refresh_token":"@tallowmere-chunks:+"})");
  // Every slot and its pieces 0..7 are deleted, whatever was stored.
  const auto removed = legacy->removed();
  // Six slots, each deleted under its own name and under eight piece names, make 54 deletions,
  // including names that held nothing.
  EXPECT_EQ(removed.size(), 6u * 9u);
  // Piece 9 is outside the range 0..7 that is cleaned up, so it is left behind.
  EXPECT_EQ(legacy->entries(), (std::map<std::string, std::string>{{"access_token#9", "beyond"}}));
}

TEST_F(SecretStoreTest, LegacyCredentialsStayUntilTheirValuesReachTheFile) {
  legacy->put("id_token", "legacy-id");
  // The migrated value cannot be sealed yet, so the legacy entry is still its only lasting copy.
  // Deleting it now would lose the session at the next start.
  protector->set_available(false);
  FileSecretStore store(open_file());
  EXPECT_EQ(store.get("id_token").value(), "legacy-id");
  EXPECT_TRUE(legacy->removed().empty());
  protector->set_available(true);
  ASSERT_TRUE(store.set("other", "1"));
  EXPECT_EQ(plain_text(), R"({"id_token":"legacy-id","other":"1"})");
  // The clean-up that was held back runs with the first save that succeeds, even though that save
  // was for an unrelated key.
  EXPECT_EQ(legacy->removed().size(), 6u * 9u);
}

TEST_F(SecretStoreTest, AnExistingFileIsNeverMigratedAgain) {
  ASSERT_TRUE(FileSecretStore(open_file()).set("a", "1"));
  legacy->put("id_token", "late");
  // Creating the file above may already have cleaned up the legacy slots, so the test compares
  // with this count and not with zero.
  const auto removed_before = legacy->removed().size();
  FileSecretStore store(open_file());
  EXPECT_EQ(store.get("id_token").value(), std::nullopt);
  EXPECT_EQ(legacy->removed().size(), removed_before);
  EXPECT_EQ(legacy->get("id_token"), "late");
}

TEST(LegacyTokenMatch, AudienceDecidesWhichClientOwnsAToken) {
  struct Case { std::optional<std::string> token; const char* client; bool match; };
  // Only aud counts, either as a string or as the first element of an array, and it must equal the
  // client id exactly: "C" does not match "c". An empty client id matches nothing, and a token
  // that is missing or cannot be decoded is a plain false, not an error.
  const Case cases[] = {
      {jwt(R"({"aud":"C"})"), "C", true},
      {jwt(R"({"aud":["C","other"]})"), "C", true},
      {jwt(R"({"aud":["other","C"]})"), "C", false},
      {jwt(R"({"aud":[]})"), "C", false},
      {jwt(R"({"aud":"C"})"), "", false},
      {jwt(R"({"aud":"C"})"), "c", false},
      {jwt(R"({"client_id":"C"})"), "C", false},
      {jwt(R"(["C"])"), "C", false},
      {std::string("no-dots-at-all"), "C", false},
      {std::string("a.!!!.c"), "C", false},
      {std::nullopt, "C", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_token_matches_client(c.token, c.client), c.match) << c.token.value_or("<none>");
  }
}

// inner sees the flat keys and scoped the ones under "C/", both over one map, so a test can set up
// the old layout through one and check the move through the other.
class LegacyAdoptionTest : public SecretStoreTest {
 protected:
  void SetUp() override {
    inner = std::make_shared<FileSecretStore>(open_file());
    scoped = std::make_shared<ScopedSecretStore>("C", inner);
  }
  std::shared_ptr<FileSecretStore> inner;
  std::shared_ptr<ScopedSecretStore> scoped;
};

TEST_F(LegacyAdoptionTest, FlatKeysOfThisClientMoveUnderTheScope) {
  const std::string id = jwt(R"({"aud":"C","sub":"u1"})");
  ASSERT_TRUE(inner->set("id_token", id));
  ASSERT_TRUE(inner->set("refresh_token", "r"));
  ASSERT_TRUE(inner->set("unrelated", "stays"));
  // The audience of id_token decides for the whole session: refresh_token "r" says nothing about
  // its owner and moves along with it. "unrelated" is not a session key and stays.
  adopt_legacy_flat_keys(*scoped, *inner, "C");
  EXPECT_EQ(plain_text(), R"({"C/id_token":")" + id + R"(","C/refresh_token":"r","unrelated":"stays"})");
}

TEST_F(LegacyAdoptionTest, FlatKeysStayWhenTheyBelongElsewhereOrAScopedSessionExists) {
  ASSERT_TRUE(inner->set("id_token", jwt(R"({"aud":"OTHER"})")));
  adopt_legacy_flat_keys(*scoped, *inner, "C");
  EXPECT_EQ(inner->get("id_token").value().has_value(), true);
  EXPECT_EQ(scoped->get("id_token").value(), std::nullopt);

  // Now the audience matches, so the existing scoped id_token is the only thing that holds the
  // adoption back. Without that rule an old session would overwrite the current one.
  ASSERT_TRUE(inner->set("id_token", jwt(R"({"aud":"C"})")));
  ASSERT_TRUE(scoped->set("id_token", "current"));
  adopt_legacy_flat_keys(*scoped, *inner, "C");
  EXPECT_EQ(scoped->get("id_token").value(), "current");
  EXPECT_TRUE(inner->get("id_token").value().has_value());

  // With no client id nothing is scoped, so nothing is adopted.
  ScopedSecretStore bare("", inner);
  adopt_legacy_flat_keys(bare, *inner, "");
  EXPECT_TRUE(inner->get("id_token").value().has_value());
}

TEST_F(LegacyAdoptionTest, TokenFileIsImportedOnlyForThisClient) {
  // Created without an HTTP client: the import works on the file and the store alone.
  auto client = BackendClient::create({.config = {}, .http = nullptr, .store = scoped});
  const auto tokens = dir.path() / "tokens.json";

  ASSERT_TRUE(fs::atomic_write(tokens, R"({"id_token":")" + jwt(R"({"aud":"OTHER","sub":"x"})") + R"("})"));
  import_legacy_token_file(*client, "C", tokens);
  // A token for another client leaves the file where it is, and nothing is taken from it.
  EXPECT_TRUE(std::filesystem::exists(tokens));
  EXPECT_EQ(scoped->get("id_token").value(), std::nullopt);

  // With no id_token there is no other owner to keep the file for, so it is deleted although
  // nothing was imported.
  ASSERT_TRUE(fs::atomic_write(tokens, "{}"));
  import_legacy_token_file(*client, "C", tokens);
  EXPECT_FALSE(std::filesystem::exists(tokens));

  // The spaces around the sub claim are trimmed: " user-7 " is stored as "user-7".
  const std::string id = jwt(R"({"aud":"C","sub":" user-7 "})");
  ASSERT_TRUE(fs::atomic_write(tokens, R"({"id_token":")" + id + R"(","extra":"kept too"})"));
  import_legacy_token_file(*client, "C", tokens);
  EXPECT_FALSE(std::filesystem::exists(tokens));
  EXPECT_EQ(scoped->get("id_token").value(), id);
  // Entries beyond the known token names are imported as well. account_id is not in the file and
  // comes from the token.
  EXPECT_EQ(scoped->get("extra").value(), "kept too");
  EXPECT_EQ(scoped->get("account_id").value(), "user-7");
}

TEST_F(SecretStoreTest, SetupScopesTheClientStoreAndAdoptsFlatKeys) {
  auto file = open_file();
  const std::string id = jwt(R"({"aud":"C","sub":"user-9"})");
  // Written through a store without a scope, before the setup runs, so the setup finds the old
  // flat layout.
  ASSERT_TRUE(FileSecretStore(file).set("id_token", id));
  BackendConfig config;
  config.oauth_client_id = "C";
  auto setup = setup_backend({.config = config, .secret_file = file, .legacy_token_file = dir / "none.json"});
  ASSERT_TRUE(setup.has_value()) << setup.error();
  EXPECT_EQ(setup->client->store->get("id_token").value(), id);
  EXPECT_EQ(setup->client->store->get("account_id").value(), "user-9");
  // client->store is the scoped view, while secret_backend shows the real keys: the token now sits
  // under "C/" and the flat one is gone.
  EXPECT_EQ(setup->secret_backend->get("C/id_token").value(), id);
  EXPECT_EQ(setup->secret_backend->get("id_token").value(), std::nullopt);

  config.oauth_client_id = "D";
  // A CA file that does not exist makes the whole setup fail; it does not go on without the extra
  // CA.
  auto bad_ca = setup_backend({.config = config, .extra_ca_file = dir / "missing.pem", .secret_file = file});
  EXPECT_FALSE(bad_ca.has_value());
}

}  // namespace
}  // namespace tallowmere::backend
