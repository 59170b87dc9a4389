#include "ipc/messages.h"

namespace tallowmere::ipc::messages {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Chat";

}  // namespace

Reply delete_message(Call&) { return std::unexpected(not_available(k_feature)); }
Reply persist_card_row(Call&) { return std::unexpected(not_available(k_feature)); }
Reply list_messages(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::messages
