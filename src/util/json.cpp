/*
 * Turns JSON text into documents under stricter rules than nlohmann's own parser, and turns parsed
 * values into C++ types with readable error texts. The parse functions go through one template
 * that feeds parser events to a builder, which places each value straight into the result and
 * stops at the first broken rule. A second event handler replays a text to find the line and
 * column of a value, duplicate key or syntax error, using a byte count that it shares with the
 * iterator feeding the parser. Conversion is separate from parsing: the record reader looks up
 * members, converts them and remembers the first failure.
 */
#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <new>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "util/json_elements.h"

namespace tallowmere::json {

namespace {

// Counts open objects and arrays. The check runs before a container is pushed, so 512 nested
// arrays pass and the 513th fails; a scalar inside the innermost one adds no depth.
constexpr std::size_t k_max_depth = 512;

// Builds a document from the parser's events like nlohmann's own DOM
// builder, and adds the checks the plain parser does not make: duplicate
// keys, nesting depth and numbers that overflow a double.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using object_t = typename J::object_t;

  // `poison_duplicates`: an object that holds a key twice becomes null in
  // place instead of failing the whole text. `keep_last_depth`: an object
  // opened at that nesting depth (0 is the top-level value) keeps the later
  // of two members with the same key.
  explicit StrictBuilder(J& root, bool poison_duplicates = false,
                         std::optional<std::size_t> keep_last_depth = std::nullopt)
      : root_(root), poison_duplicates_(poison_duplicates), keep_last_depth_(keep_last_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) {
    if (!std::isfinite(value)) return fail("number out of range");
    return put(value);
  }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& /*value*/) { return fail("binary values are not JSON"); }

  // The depth check comes before put_container, so a refused object leaves no trace in the
  // document. stack_ and poisoned_ grow and shrink together; arrays push a flag too, so that
  // back() of both describes the same container.
  bool start_object(std::size_t /*elements*/) {
    if (stack_.size() >= k_max_depth) return fail(fmt::format("nesting deeper than {}", k_max_depth));
    J* value = put_container(J::value_t::object);
    stack_.push_back(value);
    poisoned_.push_back(false);
    return true;
  }
  bool key(string_t& name) {
    // The member is created with a null placeholder, and element_ points the next value event at
    // it. With OrderedJson a later emplace may move the members, but by then the value has been
    // written and nested containers are closed, so no pointer in use goes stale.
    auto& object = stack_.back()->template get_ref<object_t&>();
    auto [it, inserted] = object.emplace(std::move(name), nullptr);
    // This object is itself on the stack already, hence the + 1: with depth 1, the inner object of
    // {"a":{"x":1,"x":2}} is read at stack size 2 and ends as {"x":2}. This test comes before the
    // poison test and so wins over it.
    if (!inserted && keep_last_depth_ && stack_.size() == *keep_last_depth_ + 1) {
      it->second = nullptr;
      element_ = &it->second;
      return true;
    }
    if (!inserted) {
      // The message takes the key from the stored member, because `name` may have been moved from
      // by emplace.
      if (!poison_duplicates_) return fail(fmt::format("duplicate key `{}`", it->first));
      // The repeated member is read into a place of its own and dropped.
      poisoned_.back() = true;
      // A deque keeps its elements' addresses when it grows at the end. That matters because the
      // dropped value may be a container whose address sits on stack_ while further repeats are
      // added inside it.
      element_ = &discarded_.emplace_back(nullptr);
      return true;
    }
    element_ = &it->second;
    return true;
  }
  bool end_object() {
    // Nulling waits until the object closes, since events for its remaining members still write
    // into it. With poisoning on, {"a":{"x":1,"x":2},"b":3} becomes {"a":null,"b":3}; a repeat at
    // the top level turns the whole document into null.
    if (poisoned_.back()) *stack_.back() = J(nullptr);
    stack_.pop_back();
    poisoned_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    if (stack_.size() >= k_max_depth) return fail(fmt::format("nesting deeper than {}", k_max_depth));
    J* value = put_container(J::value_t::array);
    stack_.push_back(value);
    poisoned_.push_back(false);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    poisoned_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    // nlohmann's text is "[json.exception...] parse error at line 1, column
    // 5: <detail>"; keep the detail and give the byte offset instead.
    std::string_view what = error.what();
    std::string_view detail = what;
    if (auto colon = what.find(": "); colon != std::string_view::npos) detail = what.substr(colon + 2);
    if (detail.find("UTF-8") != std::string_view::npos) {
      error_ = fmt::format("invalid UTF-8 at byte {}", position);
    } else if (detail.find("number overflow") != std::string_view::npos) {
      error_ = fmt::format("number out of range at byte {}", position);
    } else {
      error_ = fmt::format("syntax error at byte {}: {}", position, detail);
    }
    return false;
  }

  // Empty until a rule or the parser has failed.
  const std::string& error() const { return error_; }

 private:
  // Puts a finished value where the innermost open container expects it: the root when nothing is
  // open, the end of an array, or the slot key() prepared. It returns true so that event handlers
  // can pass the result on to the parser as "go on".
  template <class V>
  bool put(V&& value) {
    if (stack_.empty()) {
      root_ = J(std::forward<V>(value));
    } else if (stack_.back()->is_array()) {
      stack_.back()->template get_ref<typename J::array_t&>().emplace_back(std::forward<V>(value));
    } else {
      *element_ = J(std::forward<V>(value));
    }
    return true;
  }

  // Chooses the place as put() does, but returns the address of the new container for stack_. The
  // address holds while the container is open, because its parent receives no further values until
  // it closes.
  J* put_container(typename J::value_t type) {
    if (stack_.empty()) {
      root_ = J(type);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      auto& array = stack_.back()->template get_ref<typename J::array_t&>();
      array.emplace_back(type);
      return &array.back();
    }
    *element_ = J(type);
    return element_;
  }

  // Returning false makes the parser stop, so handlers can write `return fail(...)`.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  J& root_;
  bool poison_duplicates_ = false;
  std::optional<std::size_t> keep_last_depth_;
  // Open containers from the outermost to the innermost, pointing into root_ or discarded_. The
  // document must not be moved while parsing runs.
  std::vector<J*> stack_;
  std::vector<bool> poisoned_;  // one per open container
  std::deque<J> discarded_;     // stable places for repeated members
  // Where the value after the latest key goes. It is meaningful between key() and that value;
  // after a nested object it may point at something stale, but the next key() sets it again.
  J* element_ = nullptr;
  std::string error_;
};

template <class J>
std::expected<J, std::string> parse_with(std::string_view text, bool poison_duplicates = false,
                                         std::optional<std::size_t> keep_last_depth = std::nullopt) {
  // nlohmann's lexer takes a NUL byte outside a string for the end of the
  // input and would accept "{}\0anything". No JSON text holds a raw NUL, so
  // refuse it before parsing.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    // Positions count from 1, like the parser's own: in "{}" followed by a NUL the byte is at
    // index 2 and is reported as byte 3.
    return std::unexpected(fmt::format("syntax error at byte {}: unexpected NUL byte", nul + 1));
  }
  J root;
  StrictBuilder<J> builder(root, poison_duplicates, keep_last_depth);
  bool ok = false;
  try {
    // Strict mode also refuses anything but whitespace after the top-level value.
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler, which would otherwise catch it and report a
    // syntax error.
    return std::unexpected(std::string("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("syntax error: {}", e.what()));
  }
  if (!ok) {
    if (builder.error().empty()) return std::unexpected(std::string("syntax error"));
    return std::unexpected(builder.error());
  }
  return root;
}

std::string_view name_of(nlohmann::json::value_t type) {
  using T = nlohmann::json::value_t;
  // The three number kinds share one name, so error texts do not show how a number is stored.
  switch (type) {
    case T::null: return "null";
    case T::boolean: return "boolean";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return "number";
    case T::string: return "string";
    case T::array: return "array";
    case T::object: return "object";
    case T::binary: return "binary";
    case T::discarded: return "discarded";
  }
  return "unknown";
}

std::string invalid_type(std::string_view expected, const Json& value) {
  return fmt::format("invalid type: expected {}, found {}", expected, type_name(value));
}

// Converts without rounding or wrapping. Floats are refused even when whole, so 1.0 is not an
// integer, and 300 for a std::uint8_t is out of range.
template <class I>
std::expected<I, std::string> convert_integer(const Json& value) {
  if (value.is_number_float()) return std::unexpected(std::string("invalid type: expected integer, found float"));
  // nlohmann's is_number_integer() is true for unsigned values as well, so this test has to come
  // first; values above the std::int64_t maximum would otherwise be read as signed.
  if (value.is_number_unsigned()) {
    auto v = value.get_ref<const Json::number_unsigned_t&>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return std::unexpected(std::string("integer out of range"));
    }
    return static_cast<I>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get_ref<const Json::number_integer_t&>();
    if constexpr (std::is_unsigned_v<I>) {
      // The sign is checked before the cast: -1 cast to std::uint64_t equals that type's maximum
      // and would pass the second test.
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<I>::max()) {
        return std::unexpected(std::string("integer out of range"));
      }
    } else {
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
        return std::unexpected(std::string("integer out of range"));
      }
    }
    return static_cast<I>(v);
  }
  return std::unexpected(invalid_type("integer", value));
}

// An input iterator over the text that tells how many bytes the parser has
// taken, so that a SAX handler knows where in the text each event happens.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter belongs to the caller and is shared by copies of the iterator, since the parser
  // copies what it is given.
  CountingIterator(const char* at, const char* begin, std::size_t* taken) : at_(at), begin_(begin), taken_(taken) {}
  reference operator*() const { return *at_; }
  // The count is computed from the distance to the start instead of being incremented, so an
  // advance by any copy stores the right number.
  CountingIterator& operator++() {
    ++at_;
    *taken_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* taken_;
};

// Follows the parser's events with the path of the current value and stops
// when the value at the target path ends, or at a duplicate key.
class Locator {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // No target means that only a duplicate key or a parse error stops the search; an empty target
  // list means the top-level value. `taken` must be the counter the iterators write to.
  Locator(std::string_view text, std::optional<std::vector<std::string>> target, const std::size_t* taken)
      : text_(text), target_(std::move(target)), taken_(taken) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return number(); }
  bool number_unsigned(number_unsigned_t) { return number(); }
  bool number_float(number_float_t, const string_t&) { return number(); }
  bool string(string_t&) { return scalar(); }
  bool binary(binary_t&) { return stop(*taken_); }

  bool start_object(std::size_t) {
    // Must run before the new frame is pushed: the segment of this object comes from its parent's
    // frame.
    begin_value();
    frames_.push_back(Frame{true, 0, {}});
    return true;
  }
  bool key(string_t& name) {
    auto& frame = frames_.back();
    // The parser reports a key before it reads the colon, so the position is just after the
    // closing quote of the repeated key.
    if (!frame.keys.insert(name).second) return stop(*taken_);
    frame.key = std::move(name);
    return true;
  }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t) {
    begin_value();
    frames_.push_back(Frame{false, 0, {}});
    return true;
  }
  bool end_array() { return end_container(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    return stop(position);
  }

  // Nothing when the parse ran to its end without a stop.
  std::optional<std::size_t> found() const { return found_; }

 private:
  struct Frame {
    bool object;
    std::size_t index;  // arrays: the index of the next element
    std::set<std::string, std::less<>> keys;
    std::string key;    // objects: the key of the current member
  };

  // The current value's path segment is pushed when it begins and popped
  // when it ends, so `path_` is always the path of the value being read.
  void begin_value() {
    if (!frames_.empty()) {
      auto& frame = frames_.back();
      // For the 20 in {"a":[10,20]} the path is "a", "1": the array's index is used and then
      // advanced for the next element.
      path_.push_back(frame.object ? frame.key : std::to_string(frame.index++));
    } else {
      path_.clear();
    }
  }
  bool end_value() {
    // Compared before the segment is popped. A container reaches this point when it closes, with
    // its children's segments gone, so its position is just after the closing bracket.
    if (target_ && path_ == *target_) return stop(*taken_);
    if (!path_.empty()) path_.pop_back();
    return true;
  }
  bool scalar() {
    begin_value();
    return end_value();
  }
  // The lexer knows a number has ended only by reading the byte after it.
  bool number() {
    // In {"a":12} the parser has taken 8 bytes, the brace included, when the number event comes;
    // the number ends at 7. Without the step back, a number followed by a newline would be placed
    // on the next line. At the end of the text there is no extra byte, the last one taken is a
    // digit, and scalar() uses the count as it is.
    if (*taken_ > 0 && *taken_ <= text_.size() && !is_number_byte(text_[*taken_ - 1])) {
      const std::size_t at = *taken_ - 1;
      begin_value();
      if (target_ && path_ == *target_) return stop(at);
      if (!path_.empty()) path_.pop_back();
      return true;
    }
    return scalar();
  }
  static bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }
  bool end_container() {
    // The frame goes first, so that end_value() deals with the container as a member of its
    // parent.
    frames_.pop_back();
    return end_value();
  }
  bool stop(std::size_t at) {
    if (!found_) found_ = at;
    return false;
  }

  std::string_view text_;
  std::optional<std::vector<std::string>> target_;
  const std::size_t* taken_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;
  std::optional<std::size_t> found_;
};

// Splits a JSON Pointer: "/a~1b/0" gives "a/b" and "0", "" gives no segments (the whole document)
// and "/" gives one empty segment. The leading slash may be left out. Indices stay text, so "01"
// does not match element 1.
std::vector<std::string> pointer_segments(std::string_view pointer) {
  std::vector<std::string> segments;
  if (pointer.empty()) return segments;
  std::size_t at = pointer.front() == '/' ? 1 : 0;
  while (true) {
    const std::size_t slash = pointer.find('/', at);
    std::string_view raw = pointer.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Escapes are decoded in one pass, so "~01" becomes "~1" and not "/". A tilde without 0 or 1
      // after it is kept.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        segment += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        segment += raw[i];
      }
    }
    segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return segments;
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) { return parse_with<Json>(text); }

std::expected<Json, std::string> parse_strict_nulling_duplicates(std::string_view text) {
  return parse_with<Json>(text, /*poison_duplicates=*/true);
}

// Objects at other depths still fail on a repeated key.
std::expected<Json, std::string> parse_strict_keeping_last_duplicates(std::string_view text, std::size_t depth) {
  return parse_with<Json>(text, /*poison_duplicates=*/false, depth);
}

// OrderedJson keeps members in the order of the text.
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text) {
  return parse_with<OrderedJson>(text);
}

// Indent -1 writes one line. Non-ASCII characters stay as UTF-8, and invalid UTF-8 in a string is
// replaced with U+FFFD where nlohmann's default would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string_view type_name(const Json& value) { return name_of(value.type()); }

// Parses the text again with a Locator and discards the values. When nothing stops the search, the
// position is the last byte taken.
TextPosition locate(std::string_view text, std::optional<std::string_view> pointer) {
  std::size_t taken = 0;
  std::optional<std::vector<std::string>> target;
  if (pointer) target = pointer_segments(*pointer);
  Locator locator(text, std::move(target), &taken);
  try {
    CountingIterator first(text.data(), text.data(), &taken);
    CountingIterator last(text.data() + text.size(), text.data(), &taken);
    (void)Json::sax_parse(first, last, &locator, nlohmann::json::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // Only a position is wanted; what was taken so far is the best answer.
  }
  // For a text that breaks off, the parser's position may lie one past the end: "[" is reported at
  // 2 with a size of 1. The limit keeps the loop below inside the text.
  std::size_t end = std::min(locator.found().value_or(taken), text.size());
  TextPosition position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  // A byte count, not a character count. With a newline after the brace in {"a":12}, the value at
  // "/a" ends at offset 8, its line starts at 2 and the column is 6.
  position.column = end - line_start;
  return position;
}

template <class T>
std::expected<T, std::string> convert(const Json& value) {
  // bool is tested before the integral branch because it is an integral type too, and would
  // otherwise accept numbers.
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::unexpected(invalid_type("boolean", value));
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return convert_integer<T>(value);
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are accepted here as well; those beyond 2^53 may lose precision.
    if (!value.is_number()) return std::unexpected(invalid_type("number", value));
    return value.get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return std::unexpected(invalid_type("string", value));
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::vector<Json>>) {
    if (!value.is_array()) return std::unexpected(invalid_type("array", value));
    return value.get_ref<const Json::array_t&>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return std::unexpected(invalid_type("array", value));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_string()) {
        return std::unexpected(fmt::format("invalid type: expected string, found {} in array", type_name(item)));
      }
      out.push_back(item.get_ref<const std::string&>());
    }
    return out;
  } else {
    // The condition depends on T, so it fires when an unsupported type is instantiated and not
    // when the template is merely read.
    static_assert(sizeof(T) == 0, "unsupported type for json::convert");
  }
}

RecordReader::RecordReader(const Json& value) {
  if (value.is_object()) {
    // Keeps a pointer, not a copy: the value must outlive the reader.
    object_ = &value;
  } else {
    error_ = "expected an object";
  }
}

// Later failures are ignored, so the text names the first field that went wrong.
void RecordReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

template <class T>
T RecordReader::required(std::string_view key) {
  // After a failure, reads give T{} without a lookup. Callers can therefore read all fields in a
  // row and check for an error once, before they use the values.
  if (!ok() || object_ == nullptr) return T{};
  auto it = object_->find(key);
  if (it == object_->end()) {
    fail(fmt::format("missing field `{}`", key));
    return T{};
  }
  // A null member counts as present and is converted like other values: for a string it fails with
  // "invalid type: expected string, found null at `key`", while Json accepts it.
  auto converted = convert<T>(*it);
  if (!converted) {
    fail(fmt::format("{} at `{}`", converted.error(), key));
    return T{};
  }
  return std::move(*converted);
}

template <class T>
std::optional<T> RecordReader::optional(std::string_view key) {
  if (!ok() || object_ == nullptr) return std::nullopt;
  auto it = object_->find(key);
  // Missing and null give the same empty result, even for Json. A value of the wrong type is still
  // an error, so an empty result alone does not prove that the field was absent.
  if (it == object_->end() || it->is_null()) return std::nullopt;
  auto converted = convert<T>(*it);
  if (!converted) {
    fail(fmt::format("{} at `{}`", converted.error(), key));
    return std::nullopt;
  }
  return std::move(*converted);
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here.
#define TALLOWMERE_JSON_INSTANTIATE(T)                                         \
  template std::expected<T, std::string> convert<T>(const Json&);              \
  template T RecordReader::required<T>(std::string_view);                      \
  template std::optional<T> RecordReader::optional<T>(std::string_view);

// A new integer type needs just a line here; other types need a branch in convert() first.
TALLOWMERE_JSON_INSTANTIATE(bool)
TALLOWMERE_JSON_INSTANTIATE(std::string)
TALLOWMERE_JSON_INSTANTIATE(std::int8_t)
TALLOWMERE_JSON_INSTANTIATE(std::int16_t)
TALLOWMERE_JSON_INSTANTIATE(std::int32_t)
TALLOWMERE_JSON_INSTANTIATE(std::int64_t)
TALLOWMERE_JSON_INSTANTIATE(std::uint8_t)
TALLOWMERE_JSON_INSTANTIATE(std::uint16_t)
TALLOWMERE_JSON_INSTANTIATE(std::uint32_t)
TALLOWMERE_JSON_INSTANTIATE(std::uint64_t)
TALLOWMERE_JSON_INSTANTIATE(double)
TALLOWMERE_JSON_INSTANTIATE(Json)
TALLOWMERE_JSON_INSTANTIATE(std::vector<std::string>)
TALLOWMERE_JSON_INSTANTIATE(std::vector<Json>)

#undef TALLOWMERE_JSON_INSTANTIATE

}  // namespace tallowmere::json
