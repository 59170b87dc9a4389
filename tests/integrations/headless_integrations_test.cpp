// Integration accounts, external tasks and the vault through `tallowmere
// --headless` against the fake service: each command's request in the
// journal, its reply, and a vault secret that appears in no log line, file
// or reply of the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_chat.h"
#include "support/routes_integrations.h"
#include "support/routes_vault.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Holds only characters that JSON leaves unescaped, so the same byte string can be searched for in
// request bodies, replies, the log and files.
constexpr const char* k_password = "correct horse battery staple 4711";
constexpr const char* k_totp = "JBSWY3DPEHPK3PXP";

// Runs each test against a signed-in headless session whose service answers from three fakes.
// Tests drive commands through session, then read the journal in svc and the state the fakes keep.
class HeadlessIntegrations : public HeadlessSignedIn {
 protected:
  void install_routes() override {
    chat.install(svc);
    FakeIntegrations::install(integrations, svc);
    FakeVault::install(vault, svc);
  }
  // The vault test searches the log for secrets, so the session runs at trace level, where it says
  // the most.
  ChildProcess::Env session_env() const override { return {{"TALLOWMERE_LOG", "trace"}}; }
  void SetUp() override {
    HeadlessSignedIn::SetUp();
    // Drops what signing in left in the journal, so tests can compare it from index 0 and count
    // its entries. The installed routes have to outlast this, because the commands still depend on
    // them.
    svc.clear();
  }

  FakeChatApi chat;
  std::shared_ptr<FakeIntegrations> integrations = std::make_shared<FakeIntegrations>();
  std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
};

// Covers both command families: integration_* treats a provider as one connection, integrations_*
// knows its separate accounts. The journal is compared as a whole at the end, so a rejected
// command that still sent a request would fail there.
TEST_F(HeadlessIntegrations, AccountCommands) {
  integrations->add_account("google", {"g1", "ann@example.com", true});
  integrations->add_account("google", {"g2", "work@example.com", false});
  // With two accounts connected, the short status names only one label, here that of g1, the
  // account seeded with true.
  EXPECT_EQ(ok(session->call("integration_status", OrderedJson{{"provider", "google"}})),
            R"({"provider":"google","connected":true,"displayLabel":"ann@example.com"})");
  // Provider names are case-sensitive. Neither this call nor the one for "a.b" reaches the
  // service: the journal holds just the two status requests of the valid calls.
  EXPECT_EQ(err(session->call("integration_status", OrderedJson{{"provider", "Google"}})), "unknown provider: Google");
  EXPECT_EQ(err(session->call("integrations_status", OrderedJson{{"provider", "a.b"}})), "unknown provider: a.b");
  // Blanks around the provider are trimmed before the path is built, so " google " is requested as
  // /integrations/google/status.
  const std::string doc = ok(session->call("integrations_status", OrderedJson{{"provider", " google "}}));
  EXPECT_NE(doc.find(R"("accounts":[)"), std::string::npos) << doc;

  EXPECT_EQ(ok(session->call("integrations_set_primary", OrderedJson{{"provider", "google"}, {"accountKey", "g2"}})),
            "null");
  // A blank key counts as missing and is refused locally, which is why the journal shows a single
  // POST to primary.
  EXPECT_EQ(err(session->call("integrations_set_primary", OrderedJson{{"provider", "google"}, {"accountKey", " "}})),
            "decode: missing account_key");
  // The account is trimmed too: " g1 " goes out as ?account=g1 and removes that account alone,
  // leaving one.
  EXPECT_EQ(ok(session->call("integrations_disconnect", OrderedJson{{"provider", "google"}, {"account", " g1 "}})),
            "null");
  ASSERT_EQ(integrations->accounts("google").size(), 1u);
  // Without an account the DELETE has no query and clears what is left for the provider.
  EXPECT_EQ(ok(session->call("integration_disconnect", OrderedJson{{"provider", "google"}})), "null");
  EXPECT_TRUE(integrations->accounts("google").empty());

  // The reply is a JSON string, so the expected pieces include its quotes. Only the start and end
  // are compared, because the id_token between them is not fixed here. "x y" must come out as
  // x%20y and addAccount true as add_account=1.
  const std::string url = ok(session->call(
      "integrations_authorize_url", OrderedJson{{"provider", "slack"}, {"connectId", "x y"}, {"addAccount", true}}));
  EXPECT_TRUE(url.starts_with("\"" + svc.base_url() + "/integrations/slack/authorize?id_token=")) << url;
  EXPECT_TRUE(url.ends_with("&connect_id=x%20y&add_account=1\"")) << url;
  // The single-connection form never carries a connect id or the flag.
  const std::string single = ok(session->call("integration_authorize_url", OrderedJson{{"provider", "linear"}}));
  EXPECT_TRUE(single.starts_with("\"" + svc.base_url() + "/integrations/linear/authorize?id_token=")) << single;
  // With no '&' present, id_token is the only query parameter.
  EXPECT_EQ(single.find('&'), std::string::npos) << single;
  EXPECT_EQ(err(session->call("integration_authorize_url", OrderedJson{{"provider", "github"}})),
            "unknown provider: github");

  std::vector<std::string> sent;
  for (const auto& r : svc.requests()) sent.push_back(r.method + " " + r.target);
  // Both authorize pages are built here: they send nothing.
  EXPECT_EQ(sent, (std::vector<std::string>{"GET /integrations/google/status", "GET /integrations/google/status",
                                            "POST /integrations/google/primary",
                                            "DELETE /integrations/google/disconnect?account=g1",
                                            "DELETE /integrations/google/disconnect"}));
  // Index 2 is the set-primary call, after the two status requests. The command's accountKey
  // becomes account_key on the wire.
  EXPECT_EQ(svc.requests()[2].body, R"({"account_key":"g2"})");
  EXPECT_EQ(session->finish(), 0);
}

// The service's status and body are handed through as they are, so a 404 from the service is still
// an ok reply. Only a provider name refused before sending gives an err.
TEST_F(HeadlessIntegrations, ExternalTasks) {
  integrations->add_task("linear", {{"id", "ENG-1"}, {"title", "Ship"}});
  EXPECT_EQ(ok(session->call("external_tasks_assigned", OrderedJson{{"provider", "linear"}})),
            R"({"status":200,"body":{"tasks":[{"id":"ENG-1","title":"Ship"}]}})");
  EXPECT_EQ(ok(session->call("external_task_complete", OrderedJson{{"provider", "linear"}, {"id", "ENG-9"}})),
            R"({"status":404,"body":{"error":"no such task"}})");
  EXPECT_EQ(err(session->call("external_tasks_assigned", OrderedJson{{"provider", "my_tool"}})), "InvalidProvider");
  const auto sent = svc.requests();
  // Stops the test if the count is off, since the indexes below would run past the end. Two
  // entries also show that "my_tool" was refused without a request.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "GET /integrations/linear/assigned-tasks");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "POST /integrations/linear/complete-task");
  EXPECT_EQ(sent[1].body, R"({"id":"ENG-9"})");
  for (const auto& r : sent) EXPECT_TRUE(r.bearer().has_value()) << r.target;
  EXPECT_EQ(session->finish(), 0);
}

// Reads in binary mode so the bytes are searched exactly as stored. An empty file, or one that
// cannot be opened, gives an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs vault commands that handle the secrets, collecting the replies, then ends the session and
// searches the journal, the replies, the log and the session's home directory for them.
TEST_F(HeadlessIntegrations, VaultSecretsGoOnlyIntoTheSaveRequest) {
  std::vector<std::string> replies;
  // Stores the reply as text and passes it on, so a call can be wrapped without changing how its
  // result is checked.
  auto keep = [&](const OrderedJson& answer) {
    replies.push_back(json::dump(answer));
    return answer;
  };
  EXPECT_EQ(ok(keep(session->call("vault_save", OrderedJson{{"site", "example.com"}, {"username", "ann"},
                                                            {"password", k_password}, {"totpSecret", k_totp}}))),
            "null");
  EXPECT_EQ(ok(keep(session->call("vault_list"))),
            R"([{"site":"example.com","username":"ann","updatedAt":"2026-12-01T10:00:00Z"}])");
  EXPECT_EQ(ok(keep(session->call("vault_audit"))),
            R"([{"site":"example.com","action":"add","source":"user","outcome":"ok","at":"2026-12-01T10:00:00Z"}])");

  // A vault request card answered with a login.
  chat.put_message({{"id", "v1"}, {"session_id", "t1"}, {"role", "assistant"}, {"body_plaintext", ""},
                    {"status", "sent"}, {"created_at", "2026-12-01T10:00:00.000Z"}, {"kind", "vault_request_proposal"},
                    {"payload_json", R"({"site":" Shop.Example ","status":"pending","errorMessage":"old"})"}});
  // The session is listed before the card is answered, because the apply call names the card by
  // its message id alone.
  ASSERT_TRUE(session->call("list_messages", OrderedJson{{"sessionId", "t1"}}).contains("ok"));
  // The site comes from the card, not from the caller: " Shop.Example " is stored as shop.example,
  // and " bob " as bob. The card's old error is replaced by null.
  EXPECT_EQ(ok(keep(session->call("apply_vault_request", OrderedJson{{"messageId", "v1"}, {"username", " bob "},
                                                                     {"password", k_password}}))),
            R"({"status":"applied","errorMessage":null})");
  // A blank username is an ok reply with status failed, not an err, and is caught before the vault
  // is contacted: the journal below has no third save.
  EXPECT_EQ(ok(keep(session->call("apply_vault_request",
                                  OrderedJson{{"messageId", "v1"}, {"username", "  "}, {"password", k_password}}))),
            R"({"status":"failed","errorMessage":"Enter a username and password first."})");
  EXPECT_EQ(err(keep(session->call("vault_delete", OrderedJson{{"site", "nowhere.example"}}))),
            "Vault request failed (404).");
  EXPECT_EQ(vault->logins().at("shop.example").username, "bob");
  EXPECT_EQ(vault->logins().at("example.com").totp_secret, k_totp);

  // Every vault call in the journal, in order; the delete names its site.
  std::vector<std::string> vault_calls;
  // Other traffic, such as the chat requests, is filtered out by path. The two saves are
  // vault_save and the first card answer.
  for (const auto& r : svc.requests()) {
    if (r.path.starts_with("/chat/vault")) vault_calls.push_back(r.method + " " + r.path);
  }
  EXPECT_EQ(vault_calls, (std::vector<std::string>{"POST /chat/vault", "GET /chat/vault", "GET /chat/vault/audit",
                                                   "POST /chat/vault", "POST /chat/vault/delete"}));
  EXPECT_EQ(svc.requests("POST", "/chat/vault/delete").at(0).body, R"({"site":"nowhere.example"})");

  // The secret went out in the two save bodies and nowhere else.
  std::size_t carrying = 0;
  for (const auto& r : svc.requests()) {
    if (r.body.find(k_password) == std::string::npos) continue;
    ++carrying;
    EXPECT_EQ(r.method + " " + r.path, "POST /chat/vault");
  }
  // Three calls were given the password, but the one with the blank username stopped before
  // sending, so two bodies carry it.
  EXPECT_EQ(carrying, 2u);
  // Messages posted to the card's session must hold neither the password nor the username.
  for (const auto& r : svc.requests("POST", "/chat/sessions/t1/messages")) {
    EXPECT_EQ(r.body.find(k_password), std::string::npos);
    EXPECT_EQ(r.body.find("bob"), std::string::npos);
  }
  // The session is ended before its log and files are read, so that what it writes on the way out
  // is searched too.
  EXPECT_EQ(session->finish(), 0);
  for (const auto& reply : replies) EXPECT_EQ(reply.find(k_password), std::string::npos) << reply;
  const std::string log = session->stderr_text();
  // Without this check the two searches below would also pass on a log that was never captured.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(k_password), std::string::npos);
  EXPECT_EQ(log.find(k_totp), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(session->home().path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_all(entry.path());
    EXPECT_EQ(text.find(k_password), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(k_totp), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tallowmere::test
