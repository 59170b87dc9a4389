// The dispatcher's mechanics, in process, with rows of the test's own: how
// arguments are read, where a command runs, that every invocation is
// answered exactly once, and the rejection shapes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "ipc/dispatcher.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "util/background.h"

namespace tallowmere::ipc {
namespace {

using json::Json;
using json::OrderedJson;
using namespace std::chrono_literals;

// Collects the answers of invocations, from any thread.
class Answers {
 public:
  // The callback keeps a pointer to this object, so the object must outlive every responder it
  // hands out. A rejection is dumped as JSON, which is why a plain string shows up in quotes, as
  // in err "plain text", while an object shows its braces.
  Responder responder() {
    return Responder([this](std::expected<std::string, OrderedJson> answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(answer ? "ok " + *answer : "err " + json::dump(answer.error()));
      changed_.notify_all();
    });
  }
  // Waits (with a deadline) for `n` answers and returns them.
  std::vector<std::string> wait_for(std::size_t n) {
    // If the deadline passes, whatever has arrived is returned, so a lost answer becomes a failed
    // comparison in the caller and not a hang. The result can also hold more than n answers, which
    // lets a comparison of the whole vector catch an extra one.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return answers_.size() >= n; });
    return answers_;
  }
  // Does not wait, so it suits answers due before the dispatcher returns, or checks that none has
  // come.
  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;
};

// Despite its name it takes any JSON value, such as the array ["a"] used below. The text must
// parse under the strict rules, because the result is dereferenced unchecked.
Payload object(std::string_view text) { return *json::parse_strict(text); }

// Reading -----------------------------------------------------------------

struct ReadCase {
  // Becomes part of the generated test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::vector<Param> params;
  Payload payload;
  std::string expected;  // "ok" or the rejection text
};

class ReadArgsTest : public ::testing::TestWithParam<ReadCase> {};

// Folds both results into one string, so a case that should fail but reads shows "ok" against the
// expected rejection text.
TEST_P(ReadArgsTest, FollowsTheSharedRules) {
  const ReadCase& c = GetParam();
  auto args = read_args("cmd_x", c.params, c.payload);
  EXPECT_EQ(args ? std::string("ok") : args.error(), c.expected);
}

// These parameters are required when built with braces and optional when built with
// optional_param. The cases combine them in different orders to show which one a rejection names.
const Param k_str{"name", ArgType::String};
const Param k_opt_str = optional_param("note", ArgType::String);
const Param k_u32{"vk", ArgType::U32};
const Param k_json{"value", ArgType::Json};
const Param k_map = optional_param("context", ArgType::StringMap);
const Param k_bool{"down", ArgType::Bool};

// An array payload counts as having no keys: an optional parameter reads as absent and a required
// one is missing. Raw bytes are stricter, failing on the first parameter even if it is optional,
// and pass only when the row has none. Null is a type error for a required string but a valid
// value for a Json parameter. In the declaration order case, down is absent and name is mistyped,
// and down is reported because it is declared first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadArgsTest,
    ::testing::Values(
        ReadCase{"missing", {k_str}, object("{}"),
                 "invalid args `name` for command `cmd_x`: command cmd_x missing required key name"},
        ReadCase{"null_required", {k_str}, object(R"({"name":null})"),
                 "invalid args `name` for command `cmd_x`: invalid type: expected string, found null"},
        ReadCase{"null_optional", {k_opt_str}, object(R"({"note":null})"), "ok"},
        ReadCase{"wrong_type", {k_str}, object(R"({"name":5})"),
                 "invalid args `name` for command `cmd_x`: invalid type: expected string, found number"},
        ReadCase{"u32_max", {k_u32}, object(R"({"vk":4294967295})"), "ok"},
        ReadCase{"u32_over", {k_u32}, object(R"({"vk":4294967296})"),
                 "invalid args `vk` for command `cmd_x`: integer out of range"},
        ReadCase{"u32_negative", {k_u32}, object(R"({"vk":-1})"),
                 "invalid args `vk` for command `cmd_x`: integer out of range"},
        ReadCase{"extra_and_state_keys_ignored", {k_str}, object(R"({"name":"a","state":1,"zz":[]})"), "ok"},
        ReadCase{"array_payload_required", {k_opt_str, k_str}, object(R"(["a"])"),
                 "invalid args `name` for command `cmd_x`: command cmd_x missing required key name"},
        ReadCase{"array_payload_optional", {k_opt_str}, object(R"(["a"])"), "ok"},
        ReadCase{"bytes_required", {k_str}, RawBytes{{1, 2}},
                 "invalid args `name` for command `cmd_x`: command cmd_x expected a value for key name but the IPC "
                 "call used a bytes payload"},
        ReadCase{"bytes_optional", {k_opt_str}, RawBytes{{}},
                 "invalid args `note` for command `cmd_x`: command cmd_x expected a value for key note but the IPC "
                 "call used a bytes payload"},
        ReadCase{"bytes_without_params", {}, RawBytes{{9}}, "ok"},
        ReadCase{"first_failure_in_declaration_order", {k_bool, k_str}, object(R"({"name":1})"),
                 "invalid args `down` for command `cmd_x`: command cmd_x missing required key down"},
        ReadCase{"json_admits_null", {k_json}, object(R"({"value":null})"), "ok"},
        ReadCase{"string_map_value_not_string", {k_map}, object(R"({"context":{"a":"b","c":2}})"),
                 "invalid args `context` for command `cmd_x`: invalid type: expected string, found number at `c`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArgsTest, OptionalNullReadsExactlyAsAbsent) {
  const Param params[] = {optional_param("note", ArgType::String), optional_param("n", ArgType::U64)};
  Payload with_null = object(R"({"note":null,"n":null})");
  Payload absent = object("{}");
  auto a = read_args("cmd_x", params, with_null);
  auto b = read_args("cmd_x", params, absent);
  // Both results must hold values before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->has("note"), b->has("note"));
  EXPECT_EQ(a->opt_string("note"), std::nullopt);
  EXPECT_EQ(a->opt_u64("n"), std::nullopt);
}

// Running -----------------------------------------------------------------

class DispatchTest : public ::testing::Test {
 protected:
  // The invocation points at the fixture's shell and answers through the fixture's collector, so
  // it must be finished before the test ends. The default payload is an empty object, which reads
  // for a row without required parameters.
  Invocation invocation(std::string name, Payload payload = Json::object()) {
    Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(payload);
    inv.window = "main";
    inv.shell = &shell_;
    inv.responder = answers_.responder();
    return inv;
  }
  // Kept out of the fixture's setup so that a test starts with no state registered, which the
  // missing state test depends on.
  void manage_state() {
    shell_.manage(std::make_shared<app::AppState>(platform::sim::make_platform(), nullptr));
  }

  shell::HeadlessShell shell_;
  // Responders point here, so a test that starts an async command has to wait for its answer
  // before it returns.
  Answers answers_;
};

// Both globals are atomic because async rows write them from another thread. They are shared by
// the tests, so a test that checks the run count resets it first.
std::atomic<int> g_body_runs{0};
std::atomic<std::thread::id> g_body_thread{};

// Writes "z" before "a" on purpose: a reply whose keys were sorted on the way would come out the
// other way round. The value of "a" tells whether the dispatcher passed any state in.
Reply echo_body(Call& call) {
  ++g_body_runs;
  g_body_thread = std::this_thread::get_id();
  OrderedJson out = OrderedJson::object();
  out["z"] = call.args.string("name");
  out["a"] = call.state != nullptr;
  return out;
}

const Param k_echo_params[] = {{"name", ArgType::String}};
// The three rows share one body and one parameter list, so a difference in behaviour between them
// comes from Kind or State alone.
constexpr CommandRow k_sync_row{"echo_sync", Kind::Sync, State::None, k_echo_params, &echo_body};
constexpr CommandRow k_async_row{"echo_async", Kind::Async, State::None, k_echo_params, &echo_body};
constexpr CommandRow k_state_row{"echo_state", Kind::Sync, State::Required, k_echo_params, &echo_body};

TEST_F(DispatchTest, SyncCommandAnswersOnTheCallingThreadBeforeReturning) {
  g_body_runs = 0;
  // The answer is read right afterwards with now(), which does not wait, so a reply that arrived
  // late would fail the comparison.
  EXPECT_TRUE(dispatch_row(&k_sync_row, invocation("echo_sync", object(R"({"name":"x"})"))));
  // Declared field order is kept in the reply.
  EXPECT_EQ(answers_.now(), std::vector<std::string>{R"(ok {"z":"x","a":false})"});
  EXPECT_EQ(g_body_thread.load(), std::this_thread::get_id());
}

// The true result means that the row was accepted for running, not that its arguments are good.
// The missing name is found later and reported through the responder, and the zero run count shows
// that the body was never entered.
TEST_F(DispatchTest, AsyncCommandIsAcceptedAndRejectedLaterByItsTask) {
  g_body_runs = 0;
  EXPECT_TRUE(dispatch_row(&k_async_row, invocation("echo_async", object("{}"))));
  auto answers = answers_.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0],
            R"(err "invalid args `name` for command `echo_async`: command echo_async missing required key name")");
  EXPECT_EQ(g_body_runs.load(), 0);
}

TEST_F(DispatchTest, AsyncCommandRunsOffTheMainThread) {
  EXPECT_TRUE(dispatch_row(&k_async_row, invocation("echo_async", object(R"({"name":"y"})"))));
  // Waiting first matters: the body stores its thread id before it returns its reply, so the id is
  // set once the answer is in.
  ASSERT_EQ(answers_.wait_for(1).size(), 1u);
  EXPECT_NE(g_body_thread.load(), std::this_thread::get_id());
}

// A null row is what a failed lookup passes in. The false result leaves the answer to the caller,
// unlike bridge_invoke, which rejects an unknown name itself.
TEST_F(DispatchTest, UnknownRowIsNotHandledAndNotAnswered) {
  EXPECT_FALSE(dispatch_row(nullptr, invocation("nope")));
  EXPECT_TRUE(answers_.now().empty());
}

TEST_F(DispatchTest, BridgeRejectsUnknownNamesVerbatim) {
  // The names differ from plausible commands by case, a trailing space or a trailing newline, so
  // any trimming or case folding in the lookup or the message would show.
  for (const std::string& name : std::vector<std::string>{"App_about", "app_about ", "", "tray_quit\n", std::string(31, 'a')}) {
    bridge_invoke(invocation(name));
  }
  // The \n inside the raw string is a backslash and an n, because the collector shows the
  // rejection as JSON text, where the newline is escaped.
  EXPECT_EQ(answers_.now(),
            (std::vector<std::string>{R"(err "Command App_about not found")", R"(err "Command app_about  not found")",
                                      R"(err "Command  not found")", R"(err "Command tray_quit\n not found")",
                                      "err \"Command " + std::string(31, 'a') + " not found\""}));
}

// The first payload lacks the required name as well, so getting the state text proves which check
// comes first. The final count of one shows that the rejected call never reached the body.
TEST_F(DispatchTest, MissingStateRejectsBeforeArgumentsAndBody) {
  g_body_runs = 0;
  // Even with a bad argument the state is looked up first.
  dispatch_row(&k_state_row, invocation("echo_state", object("[]")));
  EXPECT_EQ(answers_.now(),
            std::vector<std::string>{"err \"state not managed for field `state` on command `echo_state`. You must "
                                     "register the state before using this command\""});
  manage_state();
  dispatch_row(&k_state_row, invocation("echo_state", object(R"({"name":"n"})")));
  // The earlier rejection is still in the collector, so only the last answer is compared.
  EXPECT_EQ(answers_.now().back(), R"(ok {"z":"n","a":true})");
  EXPECT_EQ(g_body_runs.load(), 1);
}

// Selects the rejection by the name argument. Any value other than the three tested here, such as
// "plain", falls through to the plain string.
Reply shaped_body(Call& call) {
  const std::string kind = call.args.string("name");
  if (kind == "ipc") return reject(IpcError{"notSignedIn", std::nullopt, "not signed in"});
  if (kind == "attachment") return reject(AttachmentError{"tooLarge", 413, "too big"});
  if (kind == "late") {
    // Taking the responder moves the duty to answer from the dispatcher to this body, and the
    // value returned afterwards is dropped.
    Responder later = call.take_responder();
    // Joined when the test program ends, like every thread of ours.
    static util::BackgroundThreads late;
    // The responder is captured by value because the local goes away when the body returns,
    // possibly before the thread runs.
    late.spawn([later](std::stop_token) { later.resolve_json("7"); });
    return reject("ignored: the responder was taken");
  }
  return reject("plain text");
}
constexpr CommandRow k_shaped_row{"shaped", Kind::Sync, State::None, k_echo_params, &shaped_body};

// The unset status code must appear as null and not be left out, and the fields must keep their
// declared order, since the comparison is on the exact text.
TEST_F(DispatchTest, RejectionShapesPassThroughUnchanged) {
  for (const char* kind : {"ipc", "attachment", "plain"}) {
    dispatch_row(&k_shaped_row, invocation("shaped", Json{{"name", kind}}));
  }
  EXPECT_EQ(answers_.now(), (std::vector<std::string>{
                                R"(err {"kind":"notSignedIn","statusCode":null,"message":"not signed in"})",
                                R"(err {"code":"tooLarge","httpStatus":413,"message":"too big"})",
                                R"(err "plain text")"}));
}

// The row is Sync, so if the returned rejection were delivered it would be collected before the
// thread's answer or instead of it, and the single "ok 7" would not match.
TEST_F(DispatchTest, BodyThatTakesTheResponderAnswersOnceLater) {
  dispatch_row(&k_shaped_row, invocation("shaped", Json{{"name", "late"}}));
  EXPECT_EQ(answers_.wait_for(1), std::vector<std::string>{"ok 7"});
}

// Two invocations of one async command are separate tasks: the first does
// not finish until the second has started.
std::mutex g_meet_mutex;
std::condition_variable g_meet;
// Guarded by the mutex above once tasks are running.
int g_arrived = 0;

// Replies true only if both calls are inside at once. Run one after the other, the first would
// wait out its 10 seconds with a count of 1 and reply false, while the second would find 2 and
// reply true.
Reply meet_body(Call&) {
  std::unique_lock lock(g_meet_mutex);
  ++g_arrived;
  g_meet.notify_all();
  const bool met = g_meet.wait_for(lock, 10s, [] { return g_arrived >= 2; });
  return OrderedJson(met);
}
// Has no parameters, so the raw bytes payload of the second invocation below is accepted.
constexpr CommandRow k_meet_row{"meet_async", Kind::Async, State::None, {}, &meet_body};

TEST_F(DispatchTest, TwoAsyncInvocationsRunConcurrently) {
  g_arrived = 0;
  dispatch_row(&k_meet_row, invocation("meet_async"));
  dispatch_row(&k_meet_row, invocation("meet_async", RawBytes{{1}}));
  EXPECT_EQ(answers_.wait_for(2), (std::vector<std::string>{"ok true", "ok true"}));
}

// Throws for both payloads used below: at() finds no such key in the empty object, and a number
// such as 5 does not support the lookup at all.
Reply throwing_body(Call& call) {
  // As a body would if third-party code in it threw.
  return OrderedJson(call.args.json("value").at("missing").get<int>());
}
const Param k_throwing_params[] = {{"value", ArgType::Json}};
constexpr CommandRow k_throwing_sync{"throws_sync", Kind::Sync, State::None, k_throwing_params, &throwing_body};
constexpr CommandRow k_throwing_async{"throws_async", Kind::Async, State::None, k_throwing_params, &throwing_body};

// The exception must become a rejection both on the calling thread and in a task. The sync call is
// answered before the async one is dispatched, which fixes the order of the two answers. Only the
// prefix is compared, because the rest is the exception's own text.
TEST_F(DispatchTest, ABodyThatThrowsIsStillAnsweredOnce) {
  dispatch_row(&k_throwing_sync, invocation("throws_sync", Json{{"value", Json::object()}}));
  dispatch_row(&k_throwing_async, invocation("throws_async", Json{{"value", 5}}));
  auto answers = answers_.wait_for(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("err \"command throws_sync failed: ")) << answers[0];
  EXPECT_TRUE(answers[1].starts_with("err \"command throws_async failed: ")) << answers[1];
}

// Copies share one answered flag: resolving through the first makes the later rejection through
// the copy do nothing, and the copy reports itself as answered.
TEST(ResponderTest, SecondAnswerIsIgnored) {
  int calls = 0;
  Responder responder([&](std::expected<std::string, OrderedJson>) { ++calls; });
  Responder copy = responder;
  responder.resolve_json("1");
  copy.reject(Rejection(std::string("late")));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(copy.answered());
}

}  // namespace
}  // namespace tallowmere::ipc
