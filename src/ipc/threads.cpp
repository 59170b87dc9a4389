#include "ipc/threads.h"

namespace tallowmere::ipc::threads {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Chat";

}  // namespace

Reply list_sessions(Call&) { return std::unexpected(not_available(k_feature)); }
Reply upsert_session(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_thread_pinned(Call&) { return std::unexpected(not_available(k_feature)); }
Reply rename_thread(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_thread_status(Call&) { return std::unexpected(not_available(k_feature)); }
Reply delete_thread(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_thread_notification_mute(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_thread_notification_sound(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::threads
