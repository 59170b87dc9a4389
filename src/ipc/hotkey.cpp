#include "ipc/hotkey.h"

namespace tallowmere::ipc::hotkey {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Hotkeys";

}  // namespace

// Until bindings are stored, the registry holds two empty bindings (no key
// bound), and that is what the UI is told.
Reply get_bindings(Call&) {
  auto empty_binding = [] {
    OrderedJson binding = OrderedJson::object();
    binding["vk"] = 0;
    binding["modifiers"] = 0;
    binding["modifierOnly"] = false;
    binding["minHoldMs"] = 0;
    return binding;
  };
  OrderedJson snapshot = OrderedJson::object();
  snapshot["hero"] = empty_binding();
  snapshot["dictation"] = empty_binding();
  return snapshot;
}
Reply set_binding(Call&) { return std::unexpected(not_available(k_feature)); }
Reply arm_hotkey_capture(Call&) { return std::unexpected(not_available(k_feature)); }
Reply cancel_hotkey_capture(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::hotkey
