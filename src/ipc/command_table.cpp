// Every command the UI can invoke, one row each.
//
// Rows of the system, diagnostics and tray families are here so far; the
// remaining families are added family by family.
#include <array>

#include "ipc/command.h"
#include "ipc/command_index.h"
#include "ipc/system.h"
#include "ipc/tray.h"

namespace tallowmere::ipc {

namespace {

using enum ArgType;
constexpr Kind sync = Kind::Sync;
constexpr Kind async = Kind::Async;
constexpr State state = State::Required;
constexpr State stateless = State::None;

constexpr std::span<const Param> none{};
constexpr Param p_open_url[] = {{"url", String}};
constexpr Param p_open_settings_pane[] = {{"pane", String}};
constexpr Param p_log_hang_report[] = {{"stamp", String}, {"body", String}};
constexpr Param p_tray_open_thread[] = {{"sessionId", String}};

constexpr std::array k_rows = std::to_array<CommandRow>({
    // System and diagnostics.
    {"check_permissions", sync, state, none, &system::check_permissions},
    {"request_microphone", sync, state, none, &system::request_microphone},
    {"permissions_all_granted", sync, state, none, &system::permissions_all_granted},
    {"open_url", sync, stateless, p_open_url, &system::open_url},
    {"open_settings_pane", sync, stateless, p_open_settings_pane, &system::open_settings_pane},
    {"app_about", sync, stateless, none, &system::app_about},
    {"support_diagnostics", sync, stateless, none, &system::support_diagnostics},
    {"log_hang_report", sync, stateless, p_log_hang_report, &system::log_hang_report},
    // Tray popup.
    {"tray_open_main", sync, stateless, none, &tray::tray_open_main},
    {"tray_open_settings", sync, stateless, none, &tray::tray_open_settings},
    {"tray_open_help", sync, stateless, none, &tray::tray_open_help},
    {"tray_open_thread", sync, stateless, p_tray_open_thread, &tray::tray_open_thread},
    {"tray_check_updates", async, stateless, none, &tray::tray_check_updates},
    {"tray_quit", sync, stateless, none, &tray::tray_quit},
});

constexpr CommandIndex<k_rows.size()> k_index{k_rows};
static_assert(k_index.valid(), "command names must be 4-30 bytes of [a-z_] and distinct");

}  // namespace

std::span<const CommandRow> command_rows() { return k_rows; }
const CommandRow* find_command(std::string_view name) { return k_index.find(name); }

}  // namespace tallowmere::ipc
