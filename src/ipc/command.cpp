/*
 * Implements how a command's arguments are checked and read and how its answer is delivered.
 * read_args tests the payload against the row's parameters before the body runs and keeps pointers
 * into that payload; the Args accessors then find a value by key and convert it again. A mismatch
 * in the payload becomes a rejection text, while a body that disagrees with its own row aborts the
 * process. Responder turns the outcome into JSON and lets only the first answer through to its
 * sink, even across threads.
 */
#include "ipc/command.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "util/log.h"

namespace tallowmere::ipc {

namespace {

// An absent number is written as null, so the key is still present and the object keeps its shape.
OrderedJson optional_number(const std::optional<std::int64_t>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

[[noreturn]] void misuse(std::string_view what, std::string_view key) {
  // A body asked for a key its row does not declare, or with the wrong
  // accessor: a bug of ours, caught by the first test that runs the body.
  log::error("tallowmere_lib::ipc", "argument accessor misuse", {{"what", what}, {"key", key}});
  // Never returning is what lets value_of and has end in a call to misuse without a return
  // statement.
  std::abort();
}

// The widening goes one way and leaves out Bool and the numbers: a String parameter may be read
// through json(), but a U32 read through json(), or a Json parameter read through string(),
// aborts.
bool accepts(ArgType declared, ArgType asked) {
  if (declared == asked) return true;
  // Every value-carrying type can be read as plain JSON.
  return asked == ArgType::Json &&
         (declared == ArgType::JsonArray || declared == ArgType::Object || declared == ArgType::StringMap ||
          declared == ArgType::Custom || declared == ArgType::StringArray || declared == ArgType::String);
}

// The detail text of a value that does not fit the type, or nothing.
std::optional<std::string> check_value(const Param& param, const Json& value) {
  // Only the error of the trial conversion is kept. The converted value is dropped, and the
  // accessor converts again when the body asks for it.
  auto detail = [](auto expected) -> std::optional<std::string> {
    if (expected) return std::nullopt;
    return expected.error();
  };
  switch (param.type) {
    case ArgType::String: return detail(json::convert<std::string>(value));
    case ArgType::Bool: return detail(json::convert<bool>(value));
    case ArgType::U32: return detail(json::convert<std::uint32_t>(value));
    case ArgType::U64: return detail(json::convert<std::uint64_t>(value));
    case ArgType::I64: return detail(json::convert<std::int64_t>(value));
    case ArgType::F64: return detail(json::convert<double>(value));
    case ArgType::StringArray: return detail(json::convert<std::vector<std::string>>(value));
    case ArgType::JsonArray: return detail(json::convert<std::vector<Json>>(value));
    case ArgType::Json: return std::nullopt;
    case ArgType::Object:
      if (value.is_object()) return std::nullopt;
      return fmt::format("invalid type: expected object, found {}", json::type_name(value));
    case ArgType::StringMap:
      if (!value.is_object()) return fmt::format("invalid type: expected object, found {}", json::type_name(value));
      // Stops at the first value that is not a string and names its key: for {"a": "x", "b": 3}
      // the detail ends in "at `b`".
      for (const auto& [k, v] : value.items()) {
        if (!v.is_string()) {
          return fmt::format("invalid type: expected string, found {} at `{}`", json::type_name(v), k);
        }
      }
      return std::nullopt;
    case ArgType::Custom:
      // A Custom row declared without a check function rejects every value given for it, instead
      // of calling a null pointer.
      if (param.check == nullptr) return std::string("no reader for this argument");
      return param.check(value);
  }
  return std::string("unknown argument type");
}

}  // namespace

// ---------------------------------------------------------------------------

OrderedJson rejection_json(const Rejection& rejection) {
  if (const auto* message = std::get_if<std::string>(&rejection)) return OrderedJson(*message);
  OrderedJson out = OrderedJson::object();
  if (const auto* ipc = std::get_if<IpcError>(&rejection)) {
    out["kind"] = ipc->kind;
    out["statusCode"] = optional_number(ipc->status_code);
    out["message"] = ipc->message;
    return out;
  }
  // The variant has three alternatives and two were handled above, so this get cannot throw. A
  // fourth alternative would need its own branch before it.
  const auto& attachment = std::get<AttachmentError>(rejection);
  out["code"] = attachment.code;
  out["httpStatus"] = optional_number(attachment.http_status);
  out["message"] = attachment.message ? OrderedJson(*attachment.message) : OrderedJson(nullptr);
  return out;
}

Rejection not_available(std::string_view feature) {
  return Rejection(fmt::format("{} is not available yet", feature));
}

IpcError not_available_ipc(std::string_view feature) {
  return IpcError{"notAvailable", std::nullopt, fmt::format("{} is not available yet", feature)};
}

AttachmentError not_available_attachment(std::string_view feature) {
  return AttachmentError{"uploadFailed", std::nullopt, fmt::format("{} is not available yet", feature)};
}

// ---------------------------------------------------------------------------
// Args

const Json* Args::value_of(std::string_view key, ArgType asked) const {
  // params_ and values_ run in parallel, so the index of the matching key is also the index of its
  // value. The type is tested even when the value was not given, so a wrong accessor shows up on
  // the first call.
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].key != key) continue;
    if (!accepts(params_[i].type, asked)) misuse("wrong accessor", key);
    return values_[i];
  }
  misuse("undeclared key", key);
}

bool Args::has(std::string_view key) const {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].key == key) return values_[i] != nullptr;
  }
  misuse("undeclared key", key);
}

namespace {
template <class T>
T required_value(const Json* value, std::string_view key) {
  // A null pointer means an optional parameter that was not given. The body must use the opt_
  // accessor for it, or this aborts.
  if (value == nullptr) misuse("optional read as required", key);
  auto converted = json::convert<T>(*value);
  if (!converted) misuse("value changed after checking", key);
  return std::move(*converted);
}
template <class T>
std::optional<T> optional_value(const Json* value) {
  // Also works on a required parameter, where it simply returns the value; only the plain
  // accessors insist on presence.
  if (value == nullptr) return std::nullopt;
  auto converted = json::convert<T>(*value);
  if (!converted) return std::nullopt;
  return std::move(*converted);
}
}  // namespace

std::string Args::string(std::string_view key) const {
  return required_value<std::string>(value_of(key, ArgType::String), key);
}
bool Args::boolean(std::string_view key) const { return required_value<bool>(value_of(key, ArgType::Bool), key); }
std::uint32_t Args::u32(std::string_view key) const {
  return required_value<std::uint32_t>(value_of(key, ArgType::U32), key);
}
std::uint64_t Args::u64(std::string_view key) const {
  return required_value<std::uint64_t>(value_of(key, ArgType::U64), key);
}
std::int64_t Args::i64(std::string_view key) const {
  return required_value<std::int64_t>(value_of(key, ArgType::I64), key);
}
double Args::f64(std::string_view key) const { return required_value<double>(value_of(key, ArgType::F64), key); }
std::vector<std::string> Args::strings(std::string_view key) const {
  return required_value<std::vector<std::string>>(value_of(key, ArgType::StringArray), key);
}
const Json& Args::json(std::string_view key) const {
  // The reference returned points into the invocation's payload, not into a copy. A required Json
  // parameter sent as null passes the test below, because its pointer leads to a JSON null.
  const Json* value = value_of(key, ArgType::Json);
  if (value == nullptr) misuse("optional read as required", key);
  return *value;
}

std::optional<std::string> Args::opt_string(std::string_view key) const {
  return optional_value<std::string>(value_of(key, ArgType::String));
}
std::optional<bool> Args::opt_boolean(std::string_view key) const {
  return optional_value<bool>(value_of(key, ArgType::Bool));
}
std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
  return optional_value<std::uint32_t>(value_of(key, ArgType::U32));
}
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
  return optional_value<std::uint64_t>(value_of(key, ArgType::U64));
}
std::optional<std::int64_t> Args::opt_i64(std::string_view key) const {
  return optional_value<std::int64_t>(value_of(key, ArgType::I64));
}
std::optional<double> Args::opt_f64(std::string_view key) const {
  return optional_value<double>(value_of(key, ArgType::F64));
}
std::optional<std::vector<std::string>> Args::opt_strings(std::string_view key) const {
  return optional_value<std::vector<std::string>>(value_of(key, ArgType::StringArray));
}
const Json* Args::opt_json(std::string_view key) const { return value_of(key, ArgType::Json); }

std::expected<Args, std::string> read_args(std::string_view command, std::span<const Param> params,
                                           const Payload& payload) {
  // One slot per parameter, in row order; a slot left at nullptr is how Args later sees "not
  // given".
  std::vector<const Json*> values(params.size(), nullptr);
  const Json* object = nullptr;
  // A JSON payload that is not an object leaves this null, so every parameter counts as absent:
  // optional ones are skipped and the first required one fails.
  if (const auto* value = std::get_if<Json>(&payload); value != nullptr && value->is_object()) object = value;
  const bool bytes = std::holds_alternative<RawBytes>(payload);

  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& param = params[i];
    auto fail = [&](std::string_view detail) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", param.key, command, detail));
    };
    // Raw bytes cannot carry keys, so the first declared parameter fails even if it is optional. A
    // row without parameters never enters the loop and accepts bytes.
    if (bytes) {
      return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              command, param.key));
    }
    const Json* value = nullptr;
    // Only declared keys are looked up, so extra keys in the payload are ignored.
    if (object != nullptr) {
      auto it = object->find(param.key);
      if (it != object->end()) value = &*it;
    }
    if (value == nullptr) {
      if (param.optional) continue;
      // With key url and command open_url the full text reads: invalid args `url` for command
      // `open_url`: command open_url missing required key url.
      return fail(fmt::format("command {} missing required key {}", command, param.key));
    }
    // Null has three outcomes: an optional parameter counts as not given, a required Json keeps
    // the null as its value, and any other required type goes on to check_value with it.
    if (value->is_null()) {
      if (param.optional) continue;
      if (param.type == ArgType::Json) {
        values[i] = value;
        continue;
      }
    }
    if (auto detail = check_value(param, *value)) return fail(*detail);
    values[i] = value;
  }
  // The pointers in values lead into the payload and the span into the row's parameters, so both
  // must outlive the Args.
  return Args(params, std::move(values));
}

// ---------------------------------------------------------------------------
// Responder

struct Responder::State {
  Sink sink;
  // Shared by all copies of a Responder through state_, so an answer given through one copy
  // silences the others.
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve_json(std::string json_text) const {
  // exchange sets the flag and returns its old value in one atomic step, so of two threads
  // answering together only one sees false and goes on. A default-constructed Responder has no
  // state and drops the answer.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(json_text));
}

void Responder::reject(const Rejection& rejection) const {
  if (!state_ || state_->answered.exchange(true)) return;
  // Reached only by the winning answer, so an ignored rejection is never converted to JSON.
  if (state_->sink) state_->sink(std::unexpected(rejection_json(rejection)));
}

void Responder::answer(const Reply& reply) const {
  if (reply) {
    // The text is produced before the answered flag is tested, so a late second answer still pays
    // for the dump.
    resolve_json(json::dump(*reply));
  } else {
    reject(reply.error());
  }
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

Responder Call::take_responder() {
  // Records that the body now owns the answer, which responder_taken reports. The copy returned
  // shares its state with the one kept here.
  taken_ = true;
  return responder_;
}

}  // namespace tallowmere::ipc
