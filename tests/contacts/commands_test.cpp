// The seven commands as the UI calls them, through their rows: the answers
// without a contact book, and what reaches the store with one.
#include <gtest/gtest.h>

#include "contacts_fixture.h"
#include "ipc/command.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"

namespace tallowmere::test {
namespace {

class Commands : public ContactsFixture {
 protected:
  void TearDown() override { contacts::testing::set_global_contact_resolver(nullptr); }

  // Runs a command body on this thread after the row's argument checks.
  std::string invoke(std::string_view name, const char* args) {
    const ipc::CommandRow* row = ipc::find_command(name);
    if (row == nullptr) return "<no such command>";
    ipc::Payload payload = *json::parse_strict(args);
    auto read = ipc::read_args(name, row->params, payload);
    if (!read) return "<rejected " + read.error() + ">";
    ipc::Call call(name, "main", shell, nullptr, *read, ipc::Responder());
    auto reply = row->body(call);
    return reply ? json::dump(*reply) : "<rejected>";
  }

  shell::HeadlessShell shell;
};

TEST_F(Commands, WithoutAContactBookEverythingAnswersEmpty) {
  contacts::testing::set_global_contact_resolver(nullptr);
  struct Case {
    const char* command;
    const char* args;
    const char* reply;
  };
  const Case cases[] = {
      {"resolve_contact", R"({"query":"Ann","channel":"sms"})", R"({"kind":"notFound"})"},
      {"record_contact_confirmation", R"({"query":"Ann","channel":"sms","contactId":"a"})", "null"},
      {"record_contact_rejection", R"({"query":"Ann","channel":"sms","contactId":"a"})", "null"},
      {"resolve_contact_disambiguation", R"({"query":"Ann","channel":"sms","chosenId":"a","optionIds":["a","b"]})",
       "null"},
      {"contact_display_name", R"({"address":"+15550100","channel":"sms"})", "null"},
      {"set_contact_preference", R"({"contactId":"a","key":"k","value":"v"})", "null"},
      {"set_contact_nickname", R"({"contactId":"a","phrase":"Annie"})", "null"},
      {"resolve_contact", R"({"query":"Ann"})",
       "<rejected invalid args `channel` for command `resolve_contact`: command resolve_contact missing required key "
       "channel>"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.reply) << c.command;
  EXPECT_TRUE(contacts::load_all_contacts(*store).empty());
}

TEST_F(Commands, LearningGoesToTheCanonicalContact) {
  contacts::testing::set_global_contact_resolver(resolver);
  auto ann = person("a", "Ann Lee", "Ann");
  ann.gmail_address = "ann@example.com";
  add(ann);
  add(person("b", "Anne Bell", "Anne"));

  // An address stands for its contact; a text that is neither an id nor an
  // address has no row to attach to, and nothing is stored.
  EXPECT_EQ(invoke("record_contact_confirmation", R"({"query":"Boss","channel":"gmail","contactId":"ann@example.com"})"),
            "null");
  EXPECT_TRUE(contacts::read_alias(*store, "boss", "gmail", "a").has_value());
  EXPECT_EQ(invoke("record_contact_rejection", R"({"query":"Boss","channel":"gmail","contactId":"zed@example.com"})"),
            "null");
  EXPECT_FALSE(contacts::read_alias(*store, "boss", "gmail", "zed@example.com").has_value());

  // "nickname" in any letter case is a nickname; a longer key is a plain preference.
  EXPECT_EQ(invoke("set_contact_preference", R"({"contactId":"b","key":"NickName","value":" Belle "})"), "null");
  EXPECT_EQ(contacts::read_preference(*store, "b", "nickname"), "Belle");
  EXPECT_TRUE(contacts::read_alias(*store, "belle", "any", "b").has_value());
  EXPECT_EQ(invoke("set_contact_preference", R"({"contactId":"b","key":"nicknames","value":" x "})"), "null");
  EXPECT_EQ(contacts::read_preference(*store, "b", "nicknames"), " x ");
  EXPECT_FALSE(contacts::read_alias(*store, "x", "any", "b").has_value());

  EXPECT_EQ(invoke("contact_display_name", R"({"address":"ann@example.com","channel":"gmail"})"), R"("Ann Lee")");
  EXPECT_EQ(invoke("contact_display_name", R"({"address":"ann@example.com","channel":"sms"})"), "null");

  // The learned nickname resolves; a null hint is no hint; an explicit
  // category applies without one.
  auto belle = json::parse_strict(invoke("resolve_contact", R"({"query":"belle","channel":"any","contextHint":null})"));
  ASSERT_TRUE(belle.has_value());
  EXPECT_EQ((*belle)["kind"], "resolved");
  EXPECT_EQ((*belle)["contacts"]["id"], "b");
  auto both = json::parse_strict(invoke("resolve_contact", R"({"query":"ann","channel":"any","category":"work"})"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ((*both)["kind"], "needsDisambiguation") << json::dump(*both);
}

TEST_F(Commands, AChoiceIsBroadcastAndAFailedBroadcastStillAnswers) {
  contacts::testing::set_global_contact_resolver(resolver);
  add(person("a", "Sam Archer", "Sam"));
  add(person("b", "Sam Baker", "Sam"));
  const std::string reply = invoke("resolve_contact", R"({"query":"sam ","channel":"any","contextHint":"hi"})");
  auto sent = shell.received("main");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "tallowmere://contacts-disambiguation");
  auto payload = json::parse_strict_ordered(sent[0].payload_json);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(json::dump((*payload)["candidates"]), json::dump((*json::parse_strict_ordered(reply))["contacts"]));
  EXPECT_EQ((*payload)["query"], "sam");
  EXPECT_EQ((*payload)["contextHint"], "hi");

  shell.fail_next_emit("window gone");
  auto again = json::parse_strict(invoke("resolve_contact", R"({"query":"sam","channel":"any"})"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["kind"], "needsDisambiguation");
  // A name that resolves is not broadcast.
  invoke("resolve_contact", R"({"query":"archer","channel":"any"})");
  EXPECT_EQ(shell.received("main").size(), 1u);
}

}  // namespace
}  // namespace tallowmere::test
