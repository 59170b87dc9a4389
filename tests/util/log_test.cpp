/*
 * Covers the logger from filter text to the finished console line. A filter decides by level and
 * target; an event that passes goes first to the console sink and then to a hook, and a dropped
 * one reaches neither. The pipeline is process-wide state, so the fixture swaps in recording sinks
 * and resets everything afterwards, and the test of the state before installation runs in a
 * process of its own. The remaining tests look at line layout, quoting and colour.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"

namespace tlog = tallowmere::log;
using tlog::Level;

namespace {

// Sets or unsets one environment variable and restores it.
class ScopedVariable {
 public:
  // The old value is copied before the change, and none is kept if the variable was unset. Only
  // the pointer to the name is stored, so the name must outlive this object, as a literal does.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One question put to a filter: does an event of this level from this target pass?
struct Probe {
  Level level;
  const char* target;
  bool enabled;
};

struct FilterCase {
  const char* text;
  std::vector<Probe> probes;
};

TEST(LogFilter, DirectivesAndLongestPrefix) {
  // Under "chat::stream=trace,chat=warn,info" the target chat::stream::relay matches two
  // directives, and the longer one gives trace. The target hud matches neither and falls to the
  // bare info. Level names ignore case but targets do not, so "Hotkey = Trace" leaves hotkey at
  // the bare warn. The first row reads the default filter as a C string, so that constant has to
  // stay NUL-terminated.
  const FilterCase cases[] = {
      {tlog::k_default_filter.data(),
       {{Level::Debug, "hotkey", true},
        {Level::Trace, "hotkey", false},
        {Level::Debug, "omi", false},
        {Level::Info, "omi", true},
        {Level::Debug, "contacts", false},
        {Level::Debug, "tallowmere_lib::app", true},
        {Level::Debug, "whisper", true},
        {Level::Info, "anything", true},
        {Level::Debug, "anything", false}}},
      {"warn",
       {{Level::Info, "hotkey", false}, {Level::Warn, "omi", true}, {Level::Error, "x", true}}},
      // Longest prefix wins whatever the order of the directives.
      {"chat::stream=trace,chat=warn,info",
       {{Level::Trace, "chat::stream::relay", true},
        {Level::Info, "chat", false},
        {Level::Info, "chat::other", false},
        {Level::Info, "hud", true}}},
      // Without a bare level, targets no directive names are off.
      {"hotkey=debug", {{Level::Error, "omi", false}, {Level::Debug, "hotkey", true}}},
      {"info,omi=off", {{Level::Error, "omi", false}, {Level::Info, "hud", true}}},
      {"off,auth=error", {{Level::Error, "hud", false}, {Level::Error, "auth", true}, {Level::Warn, "auth", false}}},
      // Levels in any case, spaces around directives, empty directives skipped.
      {" WARN , Hotkey = Trace ,,", {{Level::Trace, "Hotkey", true}, {Level::Trace, "hotkey", false}, {Level::Warn, "x", true}}},
      // The same target twice: the later directive counts.
      {"hud=error,hud=debug", {{Level::Debug, "hud", true}}},
  };
  for (const auto& c : cases) {
    auto filter = tlog::Filter::parse(c.text);
    ASSERT_TRUE(filter.has_value()) << c.text;
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter->enabled(p.level, p.target), p.enabled)
          << '"' << c.text << "\": " << tlog::level_name(p.level) << ' ' << p.target;
    }
  }
}

TEST(LogFilter, OneBadDirectiveFailsTheWholeText) {
  // Nothing is salvaged from a partly good text: "info,hotkey=loud" fails as a whole instead of
  // leaving info. A text with no directive at all fails too, as does a lone word that is not a
  // level.
  for (const char* text : {"info,hotkey=loud", "verbose", "=debug", "hotkey=", "hotkey", "a b=info", "", " , ",
                           "info,chat[span]=debug", "5"}) {
    EXPECT_FALSE(tlog::Filter::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(LogFilter, EnvironmentReplacesTheDefaultOnlyWhenItParsesWhole) {
  struct Case {
    std::optional<std::string> value;
    bool hotkey_debug;  // on in the default filter
    bool hud_warn;
    bool omi_info;
  };
  // The three probes tell the filters apart. The default passes all of them, "warn" passes only
  // the hud one, and "omi=info" passes only omi, which shows that the default's levels are gone.
  const Case cases[] = {
      {std::nullopt, true, true, true},
      {"warn", false, true, false},                    // replaces, never merged with the default
      {"warn,hotkey=debg", true, true, true},          // one bad directive: default
      {"", true, true, true},                          // set but empty: default
      {"omi=info", false, false, true},
  };
  for (const auto& c : cases) {
    ScopedVariable variable(tlog::k_filter_variable, c.value);
    auto filter = tlog::Filter::from_environment();
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(filter.enabled(Level::Debug, "hotkey"), c.hotkey_debug) << label;
    EXPECT_EQ(filter.enabled(Level::Warn, "hud"), c.hud_warn) << label;
    EXPECT_EQ(filter.enabled(Level::Info, "omi"), c.omi_info) << label;
  }
}

// Owns copies of everything, because the hook receives views and a span that need not stay valid
// after the call.
struct Captured {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Routes the pipeline into vectors; restores the default pipeline after.
class LogPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // Holds only while install runs and is put back before the sinks are attached. The colour
      // test sets its own value and installs again.
      ScopedVariable no_color("NO_COLOR", "1");
      tlog::install(tlog::Filter::default_filter());
    }
    tlog::set_console_sink([this](std::string_view line) {
      // The lock is needed because the sinks can be called from several logging threads at once.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      order_.push_back('c');
    });
    tlog::set_hook([this](Level level, std::string_view target, std::string_view message,
                         std::span<const tlog::Field> fields) {
      // The copy is made before taking the lock, so threads hold each other up only for the push.
      Captured event{level, std::string(target), std::string(message), {}};
      for (const auto& f : fields) event.fields.emplace_back(std::string(f.key), f.value);
      std::lock_guard lock(mutex_);
      hooked_.push_back(std::move(event));
      order_.push_back('h');
    });
  }
  // Both lambdas capture this, so they must be detached before the fixture is destroyed, or a
  // later event would call into a dead object.
  void TearDown() override {
    tlog::set_hook(nullptr);
    tlog::set_console_sink(nullptr);
    tlog::install(tlog::Filter::default_filter());
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Captured> hooked_;
  // Gets one letter per delivery, 'c' for the console and 'h' for the hook, which makes the order
  // across both sinks visible.
  std::string order_;
};

TEST_F(LogPipeline, DefaultFilterPrintsHotkeyDebugButNotOmiDebug) {
  // Removes any setting from the developer's own shell, so that the default filter is what gets
  // installed.
  ScopedVariable unset(tlog::k_filter_variable, std::nullopt);
  tlog::install(tlog::Filter::from_environment());
  tlog::debug("hotkey", "press", {{"vk", 32}});
  tlog::debug("omi", "packet");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("hotkey"), std::string::npos);
  ASSERT_EQ(hooked_.size(), 1u);
  EXPECT_EQ(hooked_[0].target, "hotkey");
  EXPECT_EQ(hooked_[0].fields, (std::vector<std::pair<std::string, std::string>>{{"vk", "32"}}));
}

TEST_F(LogPipeline, WarnDropsInfoEverywhereAndErrorsReachTheHookAfterTheConsole) {
  ScopedVariable warn(tlog::k_filter_variable, "warn");
  tlog::install(tlog::Filter::from_environment());
  for (const char* target : {"hotkey", "tallowmere_lib::app", "omi"}) tlog::info(target, "dropped");
  tlog::debug("auth", "dropped");
  tlog::error("chat", "send failed", {{"status", 502}});
  tlog::warn("hud", "slow");
  EXPECT_EQ(lines_.size(), 2u);
  ASSERT_EQ(hooked_.size(), 2u);
  EXPECT_EQ(hooked_[0].level, Level::Error);
  EXPECT_EQ(hooked_[0].message, "send failed");
  EXPECT_EQ(hooked_[1].level, Level::Warn);
  // Two events passed, and each reached the console before the hook. Batching by sink would give
  // "cchh" instead.
  EXPECT_EQ(order_, "chch");
  EXPECT_FALSE(tlog::enabled(Level::Info, "hotkey"));
  EXPECT_TRUE(tlog::enabled(Level::Error, "hotkey"));
}

TEST_F(LogPipeline, DroppedEventsNeverReachTheHookWhateverTheirLevel) {
  // "omi=off" stops even errors, "auth=error" stops the warning that the bare warn would let
  // through, and hud has only the bare warn, which stops info.
  tlog::install(*tlog::Filter::parse("omi=off,auth=error,warn"));
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    tlog::event(level, "omi", "gone");
  }
  tlog::event(Level::Warn, "auth", "gone");
  tlog::event(Level::Info, "hud", "gone");
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(hooked_.empty());
}

TEST_F(LogPipeline, ColourUnlessNoColorIsSetAndNonEmpty) {
  struct Case {
    std::optional<std::string> value;
    bool coloured;
  };
  // Only being non-empty counts, not the meaning of the text: "no" turns colour off just as "1"
  // does.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}, Case{"no", false}}) {
    ScopedVariable no_color("NO_COLOR", c.value);
    // Installing again makes the pipeline take up this case's value, and clearing the lines leaves
    // just the one event to inspect.
    tlog::install(tlog::Filter::default_filter());
    lines_.clear();
    tlog::warn("hud", "shown");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].find('\x1b') != std::string::npos, c.coloured) << c.value.value_or("<unset>");
  }
}

TEST_F(LogPipeline, HookMayLogWithoutDeadlock) {
  tlog::set_hook([this](Level, std::string_view target, std::string_view, std::span<const tlog::Field>) {
    // The target check ends the recursion after one level. The nested call must come before the
    // lock, because its console sink and its hook take the same non-recursive mutex.
    if (target != "nested") tlog::warn("nested", "from hook");
    std::lock_guard lock(mutex_);
    order_.push_back('h');
  });
  tlog::warn("hud", "outer");
  EXPECT_EQ(lines_.size(), 2u);
  // The outer line is printed first, then the nested one; the nested hook finishes next and the
  // outer hook last, which gives c, c, h, h.
  EXPECT_EQ(order_, "cchh");
}

TEST_F(LogPipeline, ConcurrentEventsArriveWhole) {
  constexpr int k_threads = 4;
  constexpr int k_events = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < k_events; ++i) tlog::info("chat", "tick", {{"thread", t}, {"i", i}});
    });
  }
  // Filters change under the loggers' feet; every event still arrives.
  for (int i = 0; i < 50; ++i) tlog::set_filter(*tlog::Filter::parse(i % 2 ? "info" : "chat=debug"));
  // Both alternating filters let chat through at info, so none of the 2000 events may be lost.
  // Joining first also makes it sound to read the vectors below without the lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lines_.size(), static_cast<std::size_t>(k_threads * k_events));
  EXPECT_EQ(hooked_.size(), static_cast<std::size_t>(k_threads * k_events));
  for (const auto& line : lines_) EXPECT_NE(line.find(" tick thread="), std::string::npos) << line;
}

TEST(LogConsole, LineHasTimestampLevelTargetMessageAndFields) {
  // Values with a space and empty values come out in quotes, while the number and the boolean are
  // written bare.
  const tlog::Field fields[] = {{"status", 404}, {"path", "/v1/a b"}, {"empty", ""}, {"ok", true}};
  const std::string plain = tlog::format_console_line(Level::Info, "chat", "sync failed", fields, false);
  const std::regex layout(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO chat: sync failed status=404 path="/v1/a b" empty="" ok=true$)");
  EXPECT_TRUE(std::regex_match(plain, layout)) << plain;

  const std::string coloured = tlog::format_console_line(Level::Error, "auth", "refresh failed", {}, true);
  // The reset code follows directly after the level, so its colour cannot run on into the rest of
  // the line.
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[2mauth:\x1b[0m"), std::string::npos) << coloured;
}

TEST(LogConsole, FieldValuesCannotForgeLines) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A space, a quote, an equals sign or a control character leads to quoting, with control
  // characters written as escapes, so a newline in a value cannot start a second line. A backslash
  // alone stays as it is, and so do UTF-8 letters.
  const Case cases[] = {
      {"plain", "k=plain"},
      {"two words", "k=\"two words\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"a=b", "k=\"a=b\""},
      {"line\n2024-01-01T00:00:00Z ERROR fake", "k=\"line\\n2024-01-01T00:00:00Z ERROR fake\""},
      {"tab\tand\x01", "k=\"tab\\tand\\x01\""},
      {"back\\slash", "k=back\\slash"},
      {"caf\xC3\xA9", "k=caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const tlog::Field field("k", c.value);
    const std::string line = tlog::format_console_line(Level::Warn, "t", "m", {&field, 1}, false);
    // The marker " t: m " is six characters long, so adding 6 lands on the first character of the
    // field.
    EXPECT_EQ(line.substr(line.find(" t: m ") + 6), c.written) << c.value;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(LogPipelineFresh, BeforeInstallEventsUseTheDefaultFilter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing installed yet
  // The exit code carries the hook count out of the child process. The default filter passes
  // hotkey at debug and omi at info but drops omi at debug, which makes 2.
  EXPECT_EXIT(
      {
        int hooked = 0;
        tlog::set_console_sink([](std::string_view) {});
        tlog::set_hook([&](Level, std::string_view, std::string_view, std::span<const tlog::Field>) { ++hooked; });
        tlog::debug("hotkey", "on");
        tlog::debug("omi", "off");
        tlog::info("omi", "on");
        std::exit(hooked);
      },
      ::testing::ExitedWithCode(2), "");
}

}  // namespace
