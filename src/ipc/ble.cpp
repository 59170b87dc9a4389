#include "ipc/ble.h"

namespace tallowmere::ipc::ble {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "The wearable";

}  // namespace

Reply scan(Call&) { return std::unexpected(not_available(k_feature)); }
Reply stop_scan(Call&) { return std::unexpected(not_available(k_feature)); }
Reply connect(Call&) { return std::unexpected(not_available(k_feature)); }
Reply disconnect(Call&) { return std::unexpected(not_available(k_feature)); }
Reply paired(Call&) { return std::unexpected(not_available(k_feature)); }
Reply battery(Call&) { return std::unexpected(not_available(k_feature)); }
Reply adapter_state(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::ble
