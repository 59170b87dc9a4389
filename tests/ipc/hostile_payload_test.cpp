// Every command, invoked through the dispatcher with payloads the UI would
// never send, answers exactly once: with the argument rejection the reading
// rules give for the first parameter that does not fit, or, when every
// parameter fits, with its body's reply or a rejection of the shape its row
// declares. Nothing crashes, nothing answers twice, nothing goes unanswered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "backend/setup.h"
#include "platform/secret.h"
#include "ipc/command.h"
#include "ipc/command_table.h"
#include "ipc/dispatcher.h"
#include "platform/launcher.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere::ipc {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::size_t k_huge = 8u << 20;  // 8 MiB

// --- Payloads -----------------------------------------------------------------

// How every declared key of a row is filled in an object payload.
enum class Fill {
  Null,
  WrongType,
  Float,         // 1.5 for every key
  TooBig,        // integers one past their range, others valid
  Negative,      // -1 for every key
  Good,          // a value of the right type for every key
  GoodAndExtra,  // good values plus keys the row does not name, "state" among them
  Huge,          // 8 MiB strings wherever a string fits
  BadUtf8,       // invalid UTF-8 wherever a string fits
  NestedWrong,   // arrays and records whose elements do not fit
};

// One or more candidates per type; for records the first one the row's own
// check accepts is the good value.
std::vector<Json> good_candidates(ArgType type, const std::string& text) {
  switch (type) {
    case ArgType::String: return {text};
    case ArgType::Bool: return {true};
    case ArgType::U32:
    case ArgType::U64:
    case ArgType::I64: return {Json(std::uint64_t{7})};
    case ArgType::F64: return {Json(2.5)};
    case ArgType::StringArray: return {Json::array({text, "b"})};
    case ArgType::JsonArray: return {Json::array({1, text, nullptr})};
    case ArgType::Json: return {Json{{"a", text}}};
    case ArgType::Object: return {Json{{"a", text}, {"b", 1}}};
    case ArgType::StringMap: return {Json{{"a", text}}};
    case ArgType::Custom:
      return {
          Json{{"vk", 65}, {"modifiers", 2}, {"modifierOnly", false}, {"minHoldMs", 50}},
          Json("hero"),
          Json{{"id", text}, {"name", text}},
          Json::array({Json{{"displayName", text}, {"channel", "slack"}, {"handle", text}}}),
          Json::array({Json::array({text, "slack", "c1", text, true})}),
      };
  }
  return {nullptr};
}

Json good_value(const Param& p, const std::string& text) {
  for (const Json& candidate : good_candidates(p.type, text)) {
    if (p.type != ArgType::Custom || !p.check(candidate)) return candidate;
  }
  ADD_FAILURE() << "no good value for the record argument " << p.key;
  return nullptr;
}

Json wrong_value(ArgType type) {
  switch (type) {
    case ArgType::String: return 42;
    case ArgType::Bool: return "true";
    case ArgType::U32:
    case ArgType::U64:
    case ArgType::I64:
    case ArgType::F64: return "1";
    case ArgType::StringArray:
    case ArgType::JsonArray: return Json{{"0", "a"}};
    case ArgType::Json: return Json::array();  // anything is right for JSON
    case ArgType::Object:
    case ArgType::StringMap: return Json::array({"a"});
    case ArgType::Custom: return "binding";
  }
  return nullptr;
}

Json too_big(const Param& p) {
  switch (p.type) {
    case ArgType::U32: return std::uint64_t{4294967296};
    case ArgType::U64: return 1e30;
    case ArgType::I64: return std::uint64_t{9223372036854775808u};
    default: return good_value(p, "x");
  }
}

Json nested_wrong(const Param& p) {
  switch (p.type) {
    case ArgType::StringArray: return Json::array({"a", 1});
    case ArgType::StringMap: return Json{{"a", "b"}, {"c", nullptr}};
    case ArgType::Custom: return Json::array({Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9})});
    default: return good_value(p, "x");
  }
}

Json fill_value(const Param& p, Fill fill) {
  switch (fill) {
    case Fill::Null: return nullptr;
    case Fill::WrongType: return wrong_value(p.type);
    case Fill::Float: return 1.5;
    case Fill::TooBig: return too_big(p);
    case Fill::Negative: return -1;
    case Fill::Good:
    case Fill::GoodAndExtra: return good_value(p, "x");
    case Fill::Huge: return good_value(p, std::string(k_huge, 'a'));
    case Fill::BadUtf8: return good_value(p, std::string("\xff\xfe\xc3(\xed\xa0\x80", 7));
    case Fill::NestedWrong: return nested_wrong(p);
  }
  return nullptr;
}

Json filled_object(std::span<const Param> params, Fill fill) {
  Json object = Json::object();
  for (const Param& p : params) object[std::string(p.key)] = fill_value(p, fill);
  if (fill == Fill::GoodAndExtra) {
    object["state"] = Json::array({1, 2});
    object["unexpectedKey"] = std::string(1000, 'z');
  }
  return object;
}

// --- The expected answer ----------------------------------------------------------

// Whether a present value fits a parameter's type, by the reading rules.
bool fits(const Param& p, const Json& v) {
  switch (p.type) {
    case ArgType::String: return v.is_string();
    case ArgType::Bool: return v.is_boolean();
    case ArgType::U32:
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 4294967295u;
      return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 4294967295;
    case ArgType::U64: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case ArgType::I64:
      if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      }
      return v.is_number_integer();
    case ArgType::F64: return v.is_number();
    case ArgType::StringArray:
      if (!v.is_array()) return false;
      for (const Json& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case ArgType::JsonArray: return v.is_array();
    case ArgType::Json: return true;
    case ArgType::Object: return v.is_object();
    case ArgType::StringMap:
      if (!v.is_object()) return false;
      for (const auto& [key, value] : v.items()) {
        if (!value.is_string()) return false;
      }
      return true;
    case ArgType::Custom: return !p.check(v).has_value();
  }
  return false;
}

struct Expected {
  // Set: the argument rejection must be this text (exact) or start with it.
  std::optional<std::string> text;
  bool exact = false;
};

std::string prefix(std::string_view name, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: ", key, name);
}

Expected expected_for(const TableRow& row, const Payload& payload) {
  if (std::holds_alternative<RawBytes>(payload)) {
    if (row.params.empty()) return {};
    const std::string_view key = row.params.front().key;
    return {prefix(row.name, key) +
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            row.name, key),
            true};
  }
  const Json& value = std::get<Json>(payload);
  for (const Param& p : row.params) {
    const Json* v = nullptr;
    if (value.is_object()) {
      auto it = value.find(p.key);
      if (it != value.end()) v = &*it;
    }
    if (v == nullptr) {
      if (p.optional) continue;
      return {prefix(row.name, p.key) + fmt::format("command {} missing required key {}", row.name, p.key), true};
    }
    if (v->is_null()) {
      if (p.optional || p.type == ArgType::Json) continue;
      return {prefix(row.name, p.key), false};
    }
    if (!fits(p, *v)) return {prefix(row.name, p.key), false};
  }
  return {};
}

// --- Driving the dispatcher --------------------------------------------------------

struct Outcome {
  int answers = 0;
  std::optional<std::string> reply;  // JSON text
  std::optional<OrderedJson> rejection;
};

class HostilePayloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Data and temporary folders inside the test's own folder; links and
    // settings pages go to a simulated launcher; the console stays quiet.
    for (const char* name : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "HOME", "TALLOWMERE_MODEL_HOST"}) {
      const char* old = std::getenv(name);
      saved_env_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    }
    std::filesystem::create_directories(temp_.path() / "data");
    std::filesystem::create_directories(temp_.path() / "run");
    std::filesystem::permissions(temp_.path() / "run", std::filesystem::perms::owner_all);
    setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (temp_.path() / "run").c_str(), 1);
    setenv("TMPDIR", (temp_.path() / "run").c_str(), 1);
    setenv("HOME", temp_.path().c_str(), 1);
    // Speech models are fetched from a closed local port: nothing leaves the
    // machine.
    setenv("TALLOWMERE_MODEL_HOST", "http://127.0.0.1:1", 1);
    previous_launcher_ = platform::launcher();
    launcher_ = std::make_shared<platform::sim::SimLauncher>();
    platform::set_launcher(launcher_);
    log::set_console_sink([](std::string_view) {});
  }

  void TearDown() override {
    log::set_console_sink(nullptr);
    platform::set_launcher(previous_launcher_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // AppState with the simulated platform and a service client whose every
  // endpoint is "not configured", so that no body can reach the network;
  // its secrets live in the test's folder.
  void manage_state() {
    backend::BackendConfig config;
    config.oauth_client_id = "hostile-payload-test";
    config.oauth_redirect_uri = "tallowmere-dev://auth";
    auto secret_file = std::make_shared<backend::SecretFile>(backend::SecretFile::Options{
        .path = [p = temp_.path() / "secrets.bin"]() -> std::expected<std::filesystem::path, std::string> {
          return p;
        },
        .protector = std::make_shared<platform::sim::SimDataProtector>(),
        .legacy = std::make_shared<platform::sim::SimLegacyCredentials>(),
    });
    auto setup = backend::setup_backend(
        {.config = config, .secret_file = secret_file, .legacy_token_file = temp_.path() / "tokens.json"});
    ASSERT_TRUE(setup.has_value()) << setup.error();
    app::PlatformObjects platform = platform::sim::make_platform();
    platform.secret_backend = setup->secret_backend;
    state_ = std::make_shared<app::AppState>(std::move(platform), setup->client);
    ASSERT_TRUE(shell_.manage(state_));
  }

  // A voice turn that the payloads left running is ended the way the UI ends
  // one, so that nothing outlives the shell.
  void end_voice_turn() {
    if (!state_ || state_->current_voice_turn.lock().empty()) return;
    const TableRow* toggle = find_table_row("toggle_hero_turn");
    ASSERT_NE(toggle, nullptr);
    invoke(*toggle, Payload(Json::object()));
    EXPECT_TRUE(state_->current_voice_turn.lock().empty());
  }

  // Invokes one command and waits (with a deadline) for its answer. A Sync
  // command must have answered before the dispatcher returned.
  Outcome invoke(const TableRow& row, Payload payload) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable changed;
      Outcome outcome;
    };
    auto shared = std::make_shared<Shared>();
    Invocation invocation;
    invocation.name = std::string(row.name);
    invocation.payload = std::move(payload);
    invocation.window = "main";
    invocation.shell = &shell_;
    invocation.responder = Responder([shared](std::expected<std::string, OrderedJson> answer) {
      std::lock_guard lock(shared->mutex);
      ++shared->outcome.answers;
      if (answer) {
        shared->outcome.reply = std::move(*answer);
      } else {
        shared->outcome.rejection = std::move(answer.error());
      }
      shared->changed.notify_all();
    });
    EXPECT_TRUE(invoke_handler(std::move(invocation))) << row.name;
    std::unique_lock lock(shared->mutex);
    if (row.kind == Kind::Sync) {
      EXPECT_EQ(shared->outcome.answers, 1) << row.name << ": a Sync command answers before the dispatcher returns";
    } else {
      shared->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared->outcome.answers > 0; });
    }
    Outcome outcome = shared->outcome;
    lock.unlock();
    shell_.run_pending();
    return outcome;
  }

  // Checks one answer against the reading rules and the row's shapes.
  void check(const TableRow& row, const Payload& payload, const Outcome& outcome, std::string_view label) {
    SCOPED_TRACE(fmt::format("{} with {}", row.name, label));
    ASSERT_EQ(outcome.answers, 1);
    const Expected expected = expected_for(row, payload);
    if (expected.text) {
      ASSERT_TRUE(outcome.rejection.has_value()) << "replied " << outcome.reply->substr(0, 200);
      ASSERT_TRUE(outcome.rejection->is_string()) << json::dump(*outcome.rejection);
      const std::string text = outcome.rejection->get<std::string>();
      if (expected.exact) {
        EXPECT_EQ(text, *expected.text);
      } else {
        EXPECT_EQ(text.rfind(*expected.text, 0), 0u) << text.substr(0, 300);
        EXPECT_GT(text.size(), expected.text->size()) << "the detail is missing";
      }
      return;
    }
    if (outcome.reply) {
      EXPECT_TRUE(json::parse_strict(*outcome.reply).has_value()) << outcome.reply->substr(0, 200);
      return;
    }
    const OrderedJson& rejection = *outcome.rejection;
    (void)json::dump(rejection);  // must serialise, whatever bytes it carries
    switch (row.rejects) {
      case Rejects::Message:
        ASSERT_TRUE(rejection.is_string()) << json::dump(rejection);
        EXPECT_NE(rejection.get<std::string>().rfind("invalid args `", 0), 0u) << rejection.get<std::string>();
        break;
      case Rejects::IpcError: {
        ASSERT_TRUE(rejection.is_object()) << json::dump(rejection);
        std::vector<std::string> keys;
        for (const auto& [key, value] : rejection.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"kind", "statusCode", "message"}));
        EXPECT_TRUE(rejection["kind"].is_string());
        EXPECT_TRUE(rejection["statusCode"].is_null() || rejection["statusCode"].is_number_integer());
        break;
      }
      case Rejects::AttachmentError: {
        ASSERT_TRUE(rejection.is_object()) << json::dump(rejection);
        std::vector<std::string> keys;
        for (const auto& [key, value] : rejection.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"code", "httpStatus", "message"}));
        static const std::vector<std::string> codes = {"tooLarge",      "unsupportedType", "uploadFailed",
                                                       "downloadFailed", "finalizeFailed", "decode",
                                                       "notSignedIn"};
        ASSERT_TRUE(rejection["code"].is_string());
        EXPECT_NE(std::find(codes.begin(), codes.end(), rejection["code"].get<std::string>()), codes.end());
        break;
      }
    }
  }

  test::TempDir temp_;
  shell::HeadlessShell shell_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<platform::sim::SimLauncher> launcher_;
  std::shared_ptr<platform::Launcher> previous_launcher_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(HostilePayloads, EveryCommandAnswersOnceWithTheSpecifiedRejectionOrReply) {
  manage_state();

  struct WholePayload {
    const char* label;
    std::function<Payload()> make;
  };
  const std::vector<WholePayload> whole = {
      {"a null payload", [] { return Payload(Json(nullptr)); }},
      {"an empty object", [] { return Payload(Json::object()); }},
      {"an array", [] { return Payload(Json::array({"x", 1, nullptr})); }},
      {"a string", [] { return Payload(Json("x")); }},
      {"a number", [] { return Payload(Json(-12)); }},
      {"raw bytes", [] { return Payload(RawBytes{{0xff, 0x00, 0xfe, '{', '}'}}); }},
      {"empty raw bytes", [] { return Payload(RawBytes{}); }},
      {"8 MiB of raw bytes", [] { return Payload(RawBytes{std::vector<std::uint8_t>(k_huge, 0xff)}); }},
      {"an object of unrelated keys", [] { return Payload(Json{{"state", 1}, {"zzz", nullptr}}); }},
  };
  const std::vector<std::pair<Fill, const char*>> fills = {
      {Fill::Null, "every key null"},
      {Fill::WrongType, "every key of the wrong type"},
      {Fill::Float, "every key 1.5"},
      {Fill::TooBig, "integers one past their range"},
      {Fill::Negative, "every key -1"},
      {Fill::Good, "good values"},
      {Fill::GoodAndExtra, "good values and extra keys"},
      {Fill::Huge, "8 MiB strings"},
      {Fill::BadUtf8, "invalid UTF-8"},
      {Fill::NestedWrong, "arrays and records with bad elements"},
  };

  std::size_t invocations = 0;
  for (const TableRow& row : command_table()) {
    for (const WholePayload& w : whole) {
      Payload payload = w.make();
      const Outcome outcome = invoke(row, payload);
      check(row, payload, outcome, w.label);
      ++invocations;
    }
    for (const auto& [fill, label] : fills) {
      Payload payload(filled_object(row.params, fill));
      const Outcome outcome = invoke(row, payload);
      check(row, payload, outcome, label);
      ++invocations;
    }
    // Declaration order: with parameter i missing (or mistyped) and every
    // later one mistyped too, the rejection names parameter i.
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      for (bool missing : {true, false}) {
        Json object = Json::object();
        for (std::size_t j = 0; j < row.params.size(); ++j) {
          const Param& p = row.params[j];
          if (j < i) object[std::string(p.key)] = good_value(p, "x");
          if (j == i && !missing) object[std::string(p.key)] = wrong_value(p.type);
          if (j > i) object[std::string(p.key)] = wrong_value(p.type);
        }
        Payload payload(std::move(object));
        const Outcome outcome = invoke(row, payload);
        check(row, payload, outcome, fmt::format("parameter {} {}", i, missing ? "missing" : "mistyped"));
        ++invocations;
      }
    }
  }
  EXPECT_GT(invocations, command_table().size() * 19);
  end_voice_turn();
}

// Before the setup step has registered AppState, a command that needs it is
// rejected with the state text before any argument is read (even a bytes
// payload); one that does not need it reads its arguments as usual.
TEST_F(HostilePayloads, MissingStateIsRejectedBeforeTheArguments) {
  for (const TableRow& row : command_table()) {
    Payload payload(RawBytes{{0x01, 0x02}});
    const Outcome outcome = invoke(row, payload);
    SCOPED_TRACE(std::string(row.name));
    ASSERT_EQ(outcome.answers, 1);
    if (row.state == State::Required) {
      ASSERT_TRUE(outcome.rejection && outcome.rejection->is_string());
      const std::string text = outcome.rejection->get<std::string>();
      EXPECT_NE(text.find("`state`"), std::string::npos) << text;
      EXPECT_NE(text.find(fmt::format("`{}`", row.name)), std::string::npos) << text;
    } else {
      check(row, payload, outcome, "no AppState and a bytes payload");
    }
  }
}

}  // namespace
}  // namespace tallowmere::ipc
