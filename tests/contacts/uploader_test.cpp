// Learning events on their way to the fake service over real HTTP: the body
// of each op, the token, and every way an op is dropped without a retry.
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/auth.h"
#include "contacts/learning.h"
#include "contacts_fixture.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_contacts.h"
#include "util/runtime.h"

namespace tallowmere::test {
namespace {

// Sends learning events over TLS to a local fake service and checks what arrives, or that nothing
// does. Setup starts the service first, because the HTTP client needs its CA file and the backend
// client its address; then it stores tokens and hangs an uploader on the resolver. Learning calls
// given that uploader send their ops as tasks on the runtime, so a test must wait for them before
// it reads the requests. The other tests call the upload function directly and use its true or
// false result.
class Uploads : public ContactsFixture {
 protected:
  void SetUp() override {
    ContactsFixture::SetUp();
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    routes = ContactsRoutes::install(svc, {});
    auto made = backend::HttpClient::create(backend::backend_http_settings(svc.ca_file()));
    ASSERT_TRUE(made.has_value()) << made.error();
    http = *made;
    client = make_client(svc.base_url());
    backend::store_tokens(*client, "access-1", "h.e30.s", "refresh-1", 3600);
    resolver->uploader = std::make_shared<contacts::ContactLearningUploader>(
        client, [this](std::function<void()> task) { runtime.spawn(std::move(task)); });
  }

  // The settings are filled by position, with the contacts base in seventh place; only that one
  // varies. Every client made here shares the same secret store, so tokens saved through one are
  // there for the others.
  std::shared_ptr<backend::BackendClient> make_client(std::string contacts_base) {
    const std::string base = svc.base_url();
    return backend::BackendClient::create({.config = {svc.host_and_port(), "client-1", "tallowmere://auth", base, base,
                                                      base, std::move(contacts_base), base, base},
                                           .http = http,
                                           .store = secrets,
                                           .clock = clock});
  }

  // Sorted because the uploads run as separate tasks and may arrive in any order; the expected
  // list must be sorted the same way.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& request : svc.requests("POST", "/v1/tools/remember")) out.push_back(request.body);
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeService svc;
  std::shared_ptr<ContactsRoutes> routes;
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> secrets = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<backend::BackendClient> client;
  // Declared last so that it is destroyed first, while the client and the service its tasks use
  // still exist.
  Runtime runtime{2};
};

TEST_F(Uploads, EachOpGoesOutOnceWithItsKeysInOrder) {
  for (const char* id : {"a", "b", "c"}) add(person(id, id));
  auto me = person("m", "Margaret");
  me.slack_user_id = "U1";
  add(me);
  contacts::resolve_contact_disambiguation_core(*resolver, "Sam", "slack", "a", {"a", "b", "c"}, "standup notes");
  contacts::resolve_contact_disambiguation_core(*resolver, "Al", "any", "b", {"b"}, std::string());
  contacts::set_contact_nickname_core(*store, resolver->uploader.get(), " Mags ", "m");
  contacts::set_contact_preference_core(*store, resolver->uploader.get(), "m", "roster_position", "2");
  contacts::set_self_preference(*store, resolver->uploader.get(), "email", "me@example.com");
  contacts::record_contact_rejection_core(*resolver, "MOM", "sms", "c");
  // Ten ops: four for "Sam" (one confirmation, two rejections, one record), two for "Al", and one
  // for each of the four calls after them. The nickname writes several aliases locally but sends a
  // single op.
  ASSERT_TRUE(routes->wait_for_learned(10));

  std::vector<std::string> expected = {
      R"({"action":"remember_alias","channel":"slack","contact_id":"a","query":"Sam"})",
      R"({"action":"reject_alias","channel":"slack","contact_id":"b","query":"Sam"})",
      R"({"action":"reject_alias","channel":"slack","contact_id":"c","query":"Sam"})",
      R"({"action":"record_disambiguation","chosen_contact_id":"a","context_hint":"standup notes","query":"Sam","rejected_contact_ids":["b","c"]})",
      R"({"action":"remember_alias","channel":"any","contact_id":"b","query":"Al"})",
      R"({"action":"record_disambiguation","chosen_contact_id":"b","query":"Al","rejected_contact_ids":[]})",
      R"({"action":"remember_nickname","contact_id":"m","phrase":"Mags"})",
      R"({"action":"set_preference","contact_id":"m","key":"roster_position","value":"2"})",
      R"({"action":"set_self","key":"email","value":"me@example.com"})",
      R"({"action":"reject_alias","channel":"sms","contact_id":"c","query":"MOM"})",
  };
  std::sort(expected.begin(), expected.end());
  // Queries go out as typed, "Sam" and "MOM", although the store keeps them in small letters. The
  // empty hint for "Al" is left out of the body, while its empty list of rejected ids is sent as
  // [].
  EXPECT_EQ(bodies(), expected);
  for (const auto& request : svc.requests("POST", "/v1/tools/remember")) {
    EXPECT_EQ(request.bearer(), "access-1");
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
}

TEST_F(Uploads, DroppedWithoutARetry) {
  const auto op = contacts::set_self_op("phone", "+1 555 0100");
  struct Case {
    const char* what;
    Reply reply;
  };
  // The dropped connection comes first, on a fresh connection: the HTTP
  // client itself tries a reused connection that died once more.
  for (auto& c : std::vector<Case>{{"connection dropped", Reply::dropped()},
                                   {"unauthorised", Reply::json(401, {{"error", "expired"}})},
                                   {"server error", Reply::json(503, {{"error", "busy"}})}}) {
    svc.clear();
    svc.enqueue("POST", "/v1/tools/remember", c.reply);
    EXPECT_FALSE(contacts::contact_learning_upload(*client, op)) << c.what;
    // Counts requests on every path, so it also shows that a 401 does not set off a token renewal.
    EXPECT_EQ(svc.requests().size(), 1u) << c.what;
  }
  svc.clear();
  // The same op succeeds once no failing reply is queued, so the failures above came from the
  // replies and not from the op.
  EXPECT_TRUE(contacts::contact_learning_upload(*client, op));
}

TEST_F(Uploads, NothingIsSentWithoutABaseOrAToken) {
  svc.clear();
  // Valid tokens are stored at this point, so the placeholder or blank base alone stops these two
  // uploads.
  EXPECT_FALSE(contacts::contact_learning_upload(*make_client("https://REPLACE_ME"), contacts::set_self_op("k", "v")));
  EXPECT_FALSE(contacts::contact_learning_upload(*make_client(" \t"), contacts::set_self_op("k", "v")));
  // Signed out: no token to send and none to renew.
  for (const char* slot : {"access_token", "id_token", "refresh_token", "expires_at"}) secrets->remove(slot);
  EXPECT_FALSE(contacts::contact_learning_upload(*client, contacts::set_self_op("k", "v")));
  // No request on any path means that the signed-out client did not try to renew its token either.
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(Uploads, TheBaseIsTrimmedButKeepsItsSlash) {
  svc.clear();
  contacts::contact_learning_upload(*make_client("  " + svc.base_url() + "/ "), contacts::set_self_op("k", "v"));
  ASSERT_EQ(svc.requests().size(), 1u);
  // Only the outer blanks are removed. The base ends in a slash and the path starts with one, so
  // the target has two.
  EXPECT_EQ(svc.requests()[0].target, "//v1/tools/remember");
}

}  // namespace
}  // namespace tallowmere::test
