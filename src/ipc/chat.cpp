#include "ipc/chat.h"

namespace tallowmere::ipc::chat {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Chat";

}  // namespace

Reply send_message(Call&) { return std::unexpected(not_available(k_feature)); }
Reply open_stream(Call&) { return std::unexpected(not_available(k_feature)); }
Reply cancel_stream(Call&) { return std::unexpected(not_available(k_feature)); }
Reply route_project(Call&) { return std::unexpected(not_available(k_feature)); }
Reply settle_interrupted_turns(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::chat
