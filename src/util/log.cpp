/*
 * Filters log events by level and target, formats those that pass as one console line, and gives
 * them to a sink or stdout and then to an optional hook. Filters are built from comma-separated
 * directive text. The shared state sits in one mutex-guarded pipeline: setters swap in new
 * immutable objects, while event copies the pointers under the lock and does the formatting and
 * output after releasing it. An event already under way therefore finishes with the filter
 * decision, sink and hook it started with. Logging works before install is called, with the
 * default filter and no colour.
 */
#include "util/log.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace tallowmere::log {

namespace {

// Returns a view into `text`, or an empty view when it is all blanks, so the result lives no
// longer than the text behind it.
std::string_view trim(std::string_view text) {
  constexpr std::string_view spaces = " \t\r\n";
  auto first = text.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

// Folds ASCII letters only, which keeps the result independent of the process locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads a level word into `out` (empty for "off"); false when the word is
// not a level at all.
bool parse_level(std::string_view word, std::optional<Level>& out) {
  static constexpr std::array<std::pair<std::string_view, Level>, 5> levels{{
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (const auto& [name, level] : levels) {
    if (equals_ignoring_case(word, name)) {
      out = level;
      return true;
    }
  }
  if (equals_ignoring_case(word, "off")) {
    // The caller may pass a level set by an earlier directive, so it has to be cleared: `info,off`
    // ends with no default level.
    out.reset();
    return true;
  }
  return false;
}

// One such character makes parse refuse the whole text, so `app[x]=info` yields no filter instead
// of a prefix that is matched literally.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (c == ' ' || c == '\t' || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

// The mutex guards all the other fields. The pointees are const, so a copied pointer can be used
// after unlocking. The filter pointer is never null; a null hook or sink means none is set.
struct Pipeline {
  std::mutex mutex;
  std::shared_ptr<const Filter> filter = std::make_shared<const Filter>(Filter::default_filter());
  std::shared_ptr<const Hook> hook;
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  bool colour = false;
};

// Never destroyed, so that events logged while the process exits still find it.
Pipeline& pipeline() {
  static Pipeline* instance = new Pipeline();
  return *instance;
}

// An empty NO_COLOR counts as unset, while any other value, even `0`, turns colour off.
bool colour_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || no_color[0] == '\0';
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  // The bytes are read as unsigned because a signed char would make UTF-8 bytes negative, and they
  // would then pass the `c <= ' '` test and force quotes.
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

// Values with spaces or quotes are quoted; control characters are escaped so
// that a field value can never start a line of its own.
void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The escape byte 0x1b comes out as the four characters `\x1b`. Bytes from 0x80 up take
          // the other branch unchanged, which keeps UTF-8 text whole.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_timestamp(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder. At -1
  // microsecond, seconds is 0 and fraction -1; the correction gives -1 and 999999, one microsecond
  // before midnight.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// `info,net=debug,db=off` gives the default level Info and two directives. Blank pieces are
// skipped, so a trailing comma is harmless, but text with no directive at all or with a single bad
// one gives nullopt. Of several bare levels the last one counts.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        // "off" leaves unnamed targets off, as having no bare level does.
        if (!parse_level(directive, filter.default_level_)) return std::nullopt;
      } else {
        std::string_view target = trim(directive.substr(0, equals));
        std::optional<Level> level;
        if (!parse_level(trim(directive.substr(equals + 1)), level) || !valid_target(target)) return std::nullopt;
        // An `off` directive is stored with an empty level, not dropped, so that it can override
        // the bare level for its target.
        filter.directives_.push_back(Directive{std::string(target), level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::default_filter() {
  // The default text is fixed and parses; falling back to an empty filter
  // would only hide a broken constant, so check it once.
  static const Filter parsed = [] {
    auto filter = parse(k_default_filter);
    if (!filter) std::abort();
    return *filter;
  }();
  return parsed;
}

// An unset, empty or unparsable variable gives the default filter, with no message about the
// rejected text.
Filter Filter::from_environment() {
  const char* text = std::getenv(k_filter_variable);
  if (text == nullptr) return default_filter();
  if (auto filter = parse(text)) return *filter;
  return default_filter();
}

// The longest matching prefix decides, and among equal lengths the later directive, because of
// `>=`. With `app=warn,app::db=debug`, the target `app::db::pool` gets Debug. Matching is by plain
// characters, so `app` also covers `apple`.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (target.starts_with(directive.target) && (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  std::optional<Level> max = best != nullptr ? best->level : default_level_;
  // Compares enumerator values, so Level must grow from Error toward Trace. An empty maximum, from
  // `off` or from having no bare level, blocks every level.
  return max.has_value() && level <= *max;
}

// The result has no trailing newline: event adds one for stdout, and a sink receives the line
// without it.
std::string format_console_line(Level level, std::string_view target, std::string_view message,
                                std::span<const Field> fields, bool colour) {
  std::string line;
  line.reserve(64 + target.size() + message.size() + fields.size() * 24);
  append_timestamp(line);
  line += ' ';
  std::string_view name = level_name(level);
  if (colour) line += level_colour(level);
  // Right-aligns the name to five columns, so INFO gets one leading space. The subtraction is
  // unsigned: a level name longer than five characters would wrap to a huge count.
  line.append(5 - name.size(), ' ');
  line += name;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += field.key;
    if (colour) line += "\x1b[0m";
    line += '=';
    append_value(line, field.value);
  }
  return line;
}

void install(Filter filter) {
  auto& p = pipeline();
  std::lock_guard lock(p.mutex);
  p.filter = std::make_shared<const Filter>(std::move(filter));
  // The environment is read here only, so a later change of NO_COLOR takes effect at the next
  // install; set_filter leaves colour alone.
  p.colour = colour_from_environment();
}

void set_filter(Filter filter) {
  auto& p = pipeline();
  std::lock_guard lock(p.mutex);
  p.filter = std::make_shared<const Filter>(std::move(filter));
}

void set_hook(Hook hook) {
  auto& p = pipeline();
  std::lock_guard lock(p.mutex);
  // An empty hook becomes a null pointer because event tests only the pointer. An event that
  // copied the old hook may still call it after this returns, so whatever it captured must outlive
  // such calls.
  p.hook = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

void set_console_sink(std::function<void(std::string_view line)> sink) {
  auto& p = pipeline();
  std::lock_guard lock(p.mutex);
  // With a null sink, event goes back to writing to stdout.
  p.sink = sink ? std::make_shared<const std::function<void(std::string_view)>>(std::move(sink)) : nullptr;
}

// The answer can be outdated by the time the caller acts on it, so event checks the filter again
// for itself.
bool enabled(Level level, std::string_view target) {
  auto& p = pipeline();
  std::lock_guard lock(p.mutex);
  return p.filter->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& p = pipeline();
  std::shared_ptr<const Hook> hook;
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  bool colour = false;
  {
    // Dropped events, the common case in hot loops, cost one short lock and
    // a walk over a handful of directives.
    std::lock_guard lock(p.mutex);
    if (!p.filter->enabled(level, target)) return;
    hook = p.hook;
    sink = p.sink;
    colour = p.colour;
  }

  // The span points into the caller's initializer list, so a hook that keeps fields beyond its
  // call must copy them.
  std::span<const Field> field_span(fields.begin(), fields.size());
  // The lock is not held while the sink and the hook run, so either may log
  // in turn without deadlocking.
  std::string line = format_console_line(level, target, message, field_span, colour);
  if (sink) {
    (*sink)(line);
  } else {
    // Adding the newline first lets the whole line go out in one fwrite, so lines from several
    // threads do not mix. The flush makes it appear at once even when stdout is a pipe.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // The hook runs on the logging thread, after the console output, and sees only events the filter
  // let through. Events it logs itself come back through here, so it must not log without end.
  if (hook) (*hook)(level, target, message, field_span);
}

}  // namespace tallowmere::log
