// Structured logging: events with a target, a level, a fixed message and
// key=value fields. One process-wide pipeline: the level filter decides
// first; then the console sink; then the hook where the client-log layer
// sits. Secrets and tokens are never passed in fields.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tallowmere::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };
std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Field {
  std::string_view key;
  std::string value;
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  template <class T>
    requires std::is_arithmetic_v<T>
  Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
};

// The default filter of the program.
inline constexpr std::string_view k_default_filter =
    "info,tallowmere=debug,auth=debug,hotkey=debug,chat=debug,hud=debug,whisper=debug";
// The environment variable that replaces the default filter.
inline constexpr const char* k_filter_variable = "TALLOWMERE_LOG";

// A parsed filter: a default level and target prefixes with their levels
// (the longest matching prefix wins).
class Filter {
 public:
  // Parses every directive or fails as a whole. A directive is a level
  // ("info": targets no other directive names) or "target=level" (targets
  // that begin with that text). Levels: error, warn, info, debug, trace,
  // off, in any case. Without a bare level, unnamed targets are off. Empty
  // directives are skipped; a text without any directive fails.
  static std::optional<Filter> parse(std::string_view text);
  // The program's default filter (k_default_filter).
  static Filter default_filter();
  // The variable's filter when it is set and parses whole, else the default.
  static Filter from_environment();
  bool enabled(Level level, std::string_view target) const;

 private:
  // A level of std::nullopt means "off".
  struct Directive { std::string target; std::optional<Level> level; };
  std::optional<Level> default_level_;
  std::vector<Directive> directives_;
};

// The hook where the client-log layer sits; called after the console sink
// for every event that passed the filter, on the thread that logged it.
// A hook that set_hook replaces (or clears) may still be running on another
// thread when set_hook returns: let it own what it uses (a shared_ptr
// capture), not borrow it.
using Hook = std::function<void(Level, std::string_view target, std::string_view message,
                                std::span<const Field> fields)>;

// Installs the pipeline once per process (before it, events pass through
// the default filter to an uncoloured console). The console sink writes to
// standard output, coloured unless NO_COLOR is set and non-empty; a later
// call replaces the filter and reads NO_COLOR again. Safe from any thread.
void install(Filter filter);
void set_hook(Hook hook);
// For tests: replaces the console sink's output (nullptr restores stdout).
void set_console_sink(std::function<void(std::string_view line)> sink);
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}

// The console line of one event, without the line break:
// "2026-01-02T03:04:05.123456Z  INFO hotkey: message key=value key=\"a b\"".
std::string format_console_line(Level level, std::string_view target, std::string_view message,
                                std::span<const Field> fields, bool colour);

}  // namespace tallowmere::log
