// The command layer's vocabulary: how one command is declared (a row), how
// its arguments are read, and how it answers.
//
// A row is plain constant data: the name the UI invokes, whether it runs on
// the main thread (Sync) or as a task of the asynchronous runtime (Async),
// whether it needs AppState, its parameters in the order they are read, and
// the body. The dispatcher does everything else: it looks AppState up first
// (when the row says so), reads the parameters in order (the first failure
// rejects before the body runs), runs the body and answers exactly once.
//
//   constexpr ipc::Param k_open_url_params[] = {{"url", ipc::ArgType::String}};
//   {"open_url", ipc::Kind::Sync, ipc::State::None, k_open_url_params, &ipc::system::open_url},
//
//   ipc::Reply open_url(ipc::Call& call) {
//     std::string url = call.args.string("url");
//     ...
//     return ipc::null_reply();
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"

namespace tallowmere::app {
class AppState;
}
namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::ipc {

using json::Json;
using json::OrderedJson;

// ---------------------------------------------------------------------------
// Rejections: the three shapes the UI can receive, passed through unchanged.

// {"kind", "statusCode", "message"}: the rejection of the billing commands.
struct IpcError {
  std::string kind;
  std::optional<std::int64_t> status_code;
  std::string message;
};

// {"code", "httpStatus", "message"}: the rejection of the attachment
// commands. Codes: "tooLarge", "unsupportedType", "uploadFailed",
// "downloadFailed", "finalizeFailed", "decode", "notSignedIn".
struct AttachmentError {
  std::string code;
  std::optional<std::int64_t> http_status;
  std::optional<std::string> message;
};

// A plain message (a JSON string) is the rejection of every other command
// and of every argument error.
using Rejection = std::variant<std::string, IpcError, AttachmentError>;

// The JSON value the UI receives for a rejection.
OrderedJson rejection_json(const Rejection& rejection);

// The value a command resolves with. Records with declared fields are built
// as OrderedJson in declaration order; objects assembled key by key may be
// built as Json (sorted keys) and converted.
using Reply = std::expected<OrderedJson, Rejection>;

inline Reply null_reply() { return OrderedJson(nullptr); }
inline Reply reject(std::string message) { return std::unexpected(Rejection(std::move(message))); }
inline Reply reject(IpcError error) { return std::unexpected(Rejection(std::move(error))); }
inline Reply reject(AttachmentError error) { return std::unexpected(Rejection(std::move(error))); }

// The plain rejection of a command whose subsystem is not built yet:
// "{feature} is not available yet". Billing and attachment commands use the
// shaped variants so that the UI sees the shape it expects.
Rejection not_available(std::string_view feature);
IpcError not_available_ipc(std::string_view feature);                // kind "notAvailable", statusCode null
AttachmentError not_available_attachment(std::string_view feature);  // code "uploadFailed", httpStatus null

// ---------------------------------------------------------------------------
// Parameters.

enum class ArgType : std::uint8_t {
  String,       // a string
  Bool,         // true or false
  U32,          // an integer from 0 to 4294967295
  U64,          // a non-negative integer
  I64,          // a signed 64-bit integer
  F64,          // any JSON number
  StringArray,  // an array of strings
  JsonArray,    // an array of arbitrary JSON values
  Json,         // any JSON value, passed on unchanged (null included)
  Object,       // a JSON object, taken as a map from key to value
  StringMap,    // a JSON object whose values are all strings
  Custom,       // checked by Param::check (records such as a key binding)
};

// For ArgType::Custom: checks one present, non-null value and returns the
// detail text of the argument error when it does not fit ("invalid type:
// expected u32, found string at `vk`"). The body converts the value itself.
using CustomCheck = std::optional<std::string> (*)(const Json& value);

struct Param {
  std::string_view key;  // the camelCase key the UI sends
  ArgType type;
  bool optional = false;  // optional: absent or null both mean "not given"
  CustomCheck check = nullptr;
};

inline constexpr Param optional_param(std::string_view key, ArgType type) {
  return Param{key, type, true, nullptr};
}

// ---------------------------------------------------------------------------
// The payload of an invocation: a JSON value (an object of arguments, from
// our UI) or raw bytes.

struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<Json, RawBytes>;

// The arguments of one call, read and checked in declaration order before the
// body runs. Values are looked up by key; asking for a key the row does not
// declare, or with the wrong accessor, is a bug of ours and aborts.
class Args {
 public:
  Args() = default;
  Args(std::span<const Param> params, std::vector<const Json*> values)
      : params_(params), values_(std::move(values)) {}

  // Whether an optional parameter was given (present and not null). Always
  // true for a required one.
  bool has(std::string_view key) const;

  std::string string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  double f64(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  // JsonArray, Json, Object, StringMap and Custom: the value as sent. A Json
  // parameter given as null reads as null. A String parameter may be read
  // this way too, to use a large text in place instead of copying it.
  const Json& json(std::string_view key) const;

  std::optional<std::string> opt_string(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  std::optional<double> opt_f64(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_strings(std::string_view key) const;
  // Nullptr when not given.
  const Json* opt_json(std::string_view key) const;

 private:
  const Json* value_of(std::string_view key, ArgType expected) const;

  std::span<const Param> params_;
  std::vector<const Json*> values_;  // one per param; nullptr when not given
};

// Reads `params` out of a payload by the rules every command shares. The
// error is the rejection text: "invalid args `{key}` for command `{name}`:
// {detail}". `payload` must outlive the returned Args.
std::expected<Args, std::string> read_args(std::string_view command, std::span<const Param> params,
                                           const Payload& payload);

// ---------------------------------------------------------------------------
// Answering an invocation.

// Answers one invocation once: with the reply's compact JSON text, or with a
// rejection. A second answer is ignored. Copies share the same answer, so the
// bridge may keep one to answer an unknown name. Safe from any thread.
class Responder {
 public:
  // ok: the reply as JSON text; error: the rejection as a JSON value.
  using Sink = std::function<void(std::expected<std::string, OrderedJson> answer)>;

  Responder() = default;
  explicit Responder(Sink sink);

  void resolve_json(std::string json_text) const;
  void reject(const Rejection& rejection) const;
  // Serialises a body's outcome and answers with it.
  void answer(const Reply& reply) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One invocation as the bridge hands it over.
struct Invocation {
  std::string name;          // compared byte for byte
  Payload payload = Json(nullptr);
  std::string window;        // label of the calling window ("main", "hud", "tray")
  shell::Shell* shell = nullptr;  // the application handle; outlives every call
  Responder responder;
};

// What a body receives.
struct Call {
  std::string_view name;
  std::string_view window;
  shell::Shell& shell;
  // Set when the row declares State::Required; null otherwise.
  std::shared_ptr<app::AppState> state;
  const Args& args;

  // A body that must answer later (after waiting on something it does not
  // want to block a worker for) takes the responder; the Reply it returns
  // is then ignored and it must answer through the responder exactly once.
  Responder take_responder();
  bool responder_taken() const { return taken_; }

  Call(std::string_view n, std::string_view w, shell::Shell& s, std::shared_ptr<app::AppState> st,
       const Args& a, Responder r)
      : name(n), window(w), shell(s), state(std::move(st)), args(a), responder_(std::move(r)) {}

 private:
  Responder responder_;
  bool taken_ = false;
};

// Answers with a reply whose JSON text the body has written itself: for a
// long list whose elements are already known as text, building a JSON value
// of every element only to print it again costs more than the rest of the
// call. The text must be one valid JSON value.
inline Reply written_reply(Call& call, std::string json_text) {
  call.take_responder().resolve_json(std::move(json_text));
  return null_reply();
}

// ---------------------------------------------------------------------------
// Rows.

enum class Kind : std::uint8_t {
  Sync,   // runs on the main thread and answers before the dispatcher returns
  Async,  // runs as a task of its own on the asynchronous runtime
};

enum class State : std::uint8_t {
  None,      // the body does not use AppState
  Required,  // looked up first (through command_state_arg), before any argument
};

using Body = Reply (*)(Call& call);

struct CommandRow {
  std::string_view name;
  Kind kind;
  State state;
  std::span<const Param> params;
  Body body;
};

// The table of every command, in the order the families are documented, and
// the lookup by exact name (no allocation; nullptr when unknown).
std::span<const CommandRow> command_rows();
const CommandRow* find_command(std::string_view name);

}  // namespace tallowmere::ipc
