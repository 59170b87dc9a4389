// The contact list upload and the provider directory refresh against the
// fake service over real HTTPS: what is sent, with which token, and when
// the manifest moves.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/auth.h"
#include "contacts/directory.h"
#include "contacts_fixture.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_contacts.h"
#include "util/fs.h"
#include "util/json.h"

namespace tallowmere::test {
namespace {

// Uploads the contact roster and syncs provider directories through a real HTTP client, then
// compares the requests the fake service recorded with the expected ones. The fixture starts the
// TLS service, builds a client on it and stores one set of tokens; tests add people to the store
// and call the upload or the sync. The manifest file in the temporary data folder carries state
// from one upload to the next, so the order of uploads within a test decides what each one sends.
constexpr const char* k_id_token = "h.e30.s";

class Directory : public ContactsFixture {
 protected:
  void SetUp() override {
    ContactsFixture::SetUp();
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The service must be running before the lines below, which ask it for its CA file and base
    // URL.
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    routes = ContactsRoutes::install(svc, {});
    auto made = backend::HttpClient::create(backend::backend_http_settings(svc.ca_file()));
    ASSERT_TRUE(made.has_value()) << made.error();
    http = *made;
    client = make_client(svc.base_url(), svc.base_url());
    // The three tokens differ so a test can tell which one travelled: uploads are expected to
    // carry the ID token, provider syncs "access-1".
    backend::store_tokens(*client, "access-1", k_id_token, "refresh-1", 3600);
  }

  // Only the contacts and integrations bases vary; the other URLs point at the fake service. The
  // secret store is shared, so a client rebuilt in the middle of a test still finds the tokens
  // stored through the first one.
  std::shared_ptr<backend::BackendClient> make_client(std::string contacts_base, std::string integrations_base) {
    const std::string base = svc.base_url();
    return backend::BackendClient::create({.config = {svc.host_and_port(), "client-1", "tallowmere://auth", base, base,
                                                      base, std::move(contacts_base), std::move(integrations_base),
                                                      base},
                                           .http = http,
                                           .store = secrets,
                                           .clock = clock});
  }

  auto upload(std::string_view scope = "acct-1") { return contacts::upload_contact_roster(*store, *client, scope); }
  // Uses the scope as the folder name unchanged, so it matches the real path only for scopes that
  // need no replacing, such as "acct-1".
  std::filesystem::path manifest(std::string_view scope = "acct-1") {
    return data.path() / "com.tallowmere" / "contacts" / scope / "roster-manifest.json";
  }
  // Creates the folder first because a test may write a manifest before any upload has run. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void write_manifest(std::string_view text) {
    ASSERT_TRUE(fs::ensure_dir(manifest().parent_path()).has_value());
    ASSERT_TRUE(fs::atomic_write(manifest(), text).has_value());
  }
  // Takes bare id strings as well as contact objects, and sorts so that comparisons don't depend
  // on the order sent.
  std::vector<std::string> ids_of(const nlohmann::json& list) {
    std::vector<std::string> ids;
    for (const auto& item : list) ids.push_back(item.is_string() ? item.get<std::string>() : item["contact_id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TempDir data;
  FakeService svc;
  std::shared_ptr<ContactsRoutes> routes;
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> secrets = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<backend::BackendClient> client;
};

TEST_F(Directory, FullThenNothingThenOnlyTheChanges) {
  auto ann = person("ann", "Ann Lee", "Ann", "Lee");
  ann.gmail_address = "";  // empty: no key, hashed like an absent one
  ann.imessage_address = "+15550100";
  add(ann);
  add(person("bo", "Bo"));
  add(person("cy", "Cy"));

  // No manifest exists yet, so the whole roster goes up.
  auto full = upload();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, "full=3");
  auto sent = routes->uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bearer, k_id_token);
  const auto& body = sent[0].body;
  EXPECT_EQ(body["full"].size(), 3u);
  // nlohmann::json sorts object keys, so the order written here doesn't matter. Comparing whole
  // dumps also proves that the empty gmail_address left no key behind.
  EXPECT_EQ(body["full"][0].dump(),
            nlohmann::json({{"contact_id", "ann"}, {"display_name", "Ann Lee"}, {"given_name", "Ann"},
                            {"family_name", "Lee"}, {"imessage_address", "+15550100"}, {"source", "apple"},
                            {"content_hash", contacts::contact_content_hash(ann)}})
                .dump());
  auto ann_absent = ann;
  ann_absent.gmail_address.reset();
  // Equal hashes mean that a field going from empty to absent doesn't count as a change.
  EXPECT_EQ(contacts::contact_content_hash(ann), contacts::contact_content_hash(ann_absent));
  const auto stored = contacts::read_roster_manifest(manifest());
  EXPECT_EQ(stored.manifest_hash, body["manifest_hash"].get<std::string>());
  EXPECT_EQ(stored.roster_hashes.size(), 3u);

  // Unchanged: nothing sent, nothing written.
  EXPECT_EQ(upload().value(), std::nullopt);
  EXPECT_EQ(routes->uploads().size(), 1u);

  // One role changed, one contact removed, one added.
  ann.role = "Friend";
  // Same id as before, so this replaces her row and she counts as modified, not added.
  add(ann);
  store->with_connection([](sqlite3* db) { sqlite3_exec(db, "DELETE FROM contacts WHERE id='bo';", 0, 0, 0); });
  add(person("dee", "Dee"));
  // The manifest holds ann, bo and cy; the store now holds a changed ann, cy and dee. So dee is
  // added, ann modified, bo removed, and the unchanged cy appears in no list.
  EXPECT_EQ(upload().value(), "added=1 modified=1 removed=1");
  sent = routes->uploads();
  ASSERT_EQ(sent.size(), 2u);
  const auto& delta = sent[1].body;
  EXPECT_FALSE(delta.contains("full"));
  EXPECT_EQ(ids_of(delta["added"]), std::vector<std::string>{"dee"});
  EXPECT_EQ(ids_of(delta["modified"]), std::vector<std::string>{"ann"});
  EXPECT_EQ(delta["modified"][0]["role"], "Friend");
  // Removed people are sent as bare ids, while added and modified ones are whole contact objects.
  EXPECT_EQ(delta["removed"], nlohmann::json::array({"bo"}));
}

TEST_F(Directory, TheManifestDecidesTheShapeOfTheBody) {
  add(person("ann", "Ann"));
  add(person("bo", "Bo"));
  const auto hashes = std::map<std::string, std::string>{
      {"ann", contacts::contact_content_hash(person("ann", "Ann"))},
      {"bo", contacts::contact_content_hash(person("bo", "Bo"))}};
  struct Case {
    std::string manifest;
    std::vector<std::string> keys;  // of the body sent; empty: nothing sent
  };
  // Has the right hash for each person but no manifest_hash, so the upload can't stop early and
  // sends a delta with nothing in it but the new manifest_hash.
  nlohmann::json exact = {{"roster_hashes", hashes}};
  // A manifest without roster_hashes, or one that can't be parsed, leads to a full upload. A
  // repeated top-level key counts as unreadable: otherwise ann's "x" would have produced a delta.
  // Inside roster_hashes a repeated id is accepted and the last value wins, so ann's real hash
  // replaces "x" and no change is found. In the last case the matching manifest_hash alone is
  // enough to send nothing.
  const Case cases[] = {
      {R"({"manifest_hash":"old"})", {"full", "manifest_hash"}},
      {exact.dump(), {"manifest_hash"}},
      {R"({"manifest_hash":"a","manifest_hash":"b","roster_hashes":{"ann":"x"}})", {"full", "manifest_hash"}},
      {R"({"roster_hashes":{"ann":"x","ann":")" + hashes.at("ann") + R"(","bo":")" + hashes.at("bo") + R"("}})",
       {"manifest_hash"}},
      {"not json at all", {"full", "manifest_hash"}},
      {R"({"manifest_hash":")" + contacts::roster_manifest_hash(hashes) + R"("})", {}},
  };
  for (const auto& c : cases) {
    write_manifest(c.manifest);
    // Uploads pile up across the cases, so each case is judged by growth from this count.
    const auto before = routes->uploads().size();
    ASSERT_TRUE(upload().has_value()) << c.manifest;
    const auto sent = routes->uploads();
    if (c.keys.empty()) {
      EXPECT_EQ(sent.size(), before) << c.manifest;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.manifest;
    std::vector<std::string> keys;
    // items() walks the keys in sorted order, which is why the expected lists are alphabetical.
    for (const auto& [key, value] : sent.back().body.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.manifest;
  }
}

TEST_F(Directory, FailuresLeaveTheManifestAlone) {
  add(person("ann", "Ann"));
  write_manifest(R"({"manifest_hash":"old","roster_hashes":{}})");
  // Queued for the next POST only, ahead of the route's normal answer.
  svc.enqueue("POST", "/v1/contacts/sync", Reply::json(500, {{"error", "boom"}}));
  auto failed = upload();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(svc.requests("POST", "/v1/contacts/sync").size(), 1u);  // sent once, no retry
  // Still the hash written above: a rejected upload must not be recorded, or the next run would
  // take these contacts as already sent.
  EXPECT_EQ(contacts::read_roster_manifest(manifest()).manifest_hash, "old");

  // No ID token: nothing sent.
  secrets->remove("id_token");
  auto unsigned_in = upload();
  ASSERT_FALSE(unsigned_in.has_value());
  EXPECT_EQ(unsigned_in.error().kind, backend::BackendError::Kind::NotSignedIn);
  // No contacts base: nothing sent, quietly.
  client = make_client("https://REPLACE_ME", svc.base_url());
  // The ID token is still missing here, yet the result is success without a summary instead of
  // NotSignedIn, so the base is checked before the token.
  EXPECT_EQ(upload().value(), std::nullopt);
  EXPECT_EQ(svc.requests("POST", "/v1/contacts/sync").size(), 1u);
}

TEST_F(Directory, ScopesBecomeSafeFolderNames) {
  // Each separator becomes one underscore. ".." must not survive as a folder name, since it would
  // point at the parent folder.
  EXPECT_EQ(contacts::roster_manifest_dir("a/b:c").filename(), "a_b_c");
  EXPECT_EQ(contacts::roster_manifest_dir("..").filename(), "_");
  EXPECT_EQ(contacts::roster_manifest_dir("_unscoped").filename(), "_unscoped");
  EXPECT_EQ(contacts::roster_manifest_dir("x").parent_path(), data.path() / "com.tallowmere" / "contacts");
}

TEST_F(Directory, ProviderSyncUrlsAndAnswers) {
  struct Case {
    const char* provider;
    std::optional<std::string> account;
    int status;  // 0: the route's own 200 with a body that is not JSON
    std::string target;  // "" when nothing is sent
    std::string error;   // "" for success
  };
  // Provider names are case-sensitive, and an unknown one fails before any request. A blank
  // account counts as none and adds no parameter. Otherwise the account is trimmed and
  // percent-encoded: " a b@c-._~ " loses its outer spaces, the inner space becomes %20 and "@"
  // becomes %40, while "-._~" stay as they are. Statuses without a message of their own, such as
  // 404, fall back to "http" and the number.
  const Case cases[] = {
      {"Slack", std::nullopt, 0, "", "unknown provider: Slack"},
      {"slack", "  ", 0, "/integrations/slack/contacts?refresh=1", ""},
      {"google", " a b@c-._~ ", 0, "/integrations/google/contacts?refresh=1&account=a%20b%40c-._~", ""},
      {"microsoft", std::nullopt, 401, "/integrations/microsoft/contacts?refresh=1",
       "not connected \u2014 reconnect this account"},
      {"slack", std::nullopt, 403, "/integrations/slack/contacts?refresh=1",
       "missing scope \u2014 reconnect and grant directory/contacts access"},
      {"slack", std::nullopt, 429, "/integrations/slack/contacts?refresh=1", "rate limited \u2014 try again shortly"},
      {"google", std::nullopt, 404, "/integrations/google/contacts?refresh=1", "http 404"},
  };
  // A base ending in slashes still gives one "/" before the path.
  client = make_client(svc.base_url(), svc.base_url() + "//");
  for (const auto& c : cases) {
    // Drops the requests of the previous case, so the size checks below see this case alone.
    svc.clear();
    if (c.status != 0) {
      svc.enqueue("GET", std::string("/integrations/") + c.provider + "/contacts", Reply::json(c.status, {}));
    }
    auto synced = contacts::contacts_sync_directory(*client, c.provider, c.account);
    EXPECT_EQ(synced ? "" : synced.error(), c.error) << c.provider;
    const auto sent = svc.requests();
    if (c.target.empty()) {
      EXPECT_TRUE(sent.empty()) << c.provider;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.provider;
      EXPECT_EQ(sent[0].target, c.target);
      EXPECT_EQ(sent[0].bearer(), "access-1");
    }
  }
}

}  // namespace
}  // namespace tallowmere::test
