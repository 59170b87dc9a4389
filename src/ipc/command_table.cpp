// Every command of the UI in one table: name, kind, whether it needs
// AppState, its arguments in the order they are read, its body, the shape of
// its rejections and its reply. Rows are grouped by family, in the order the
// families are documented. Bodies live in one file per family
// (src/ipc/<family>.cpp).
//
// Reading a row:
//   {"send_message", Async, Needs, args<str("sessionId"), str("body"), opt(strings("attachmentIds"))>,
//    &chat::send_message, Msg, "{userMessageId, assistantMessageId}"},
// - Sync runs on the main thread; Async as a task of its own.
// - Needs: AppState is looked up first (a missing state rejects before any
//   argument is read); Free: the body does not use it.
// - args<...>: the keys of the one JSON object, read in this order;
//   opt(...) may be absent or null, both meaning "not given".
// - Msg / Ipc / Att: the body rejects with a message, an IpcError or an
//   AttachmentError. Argument errors are always messages.
#include "ipc/command_table.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "ipc/arg_records.h"
#include "ipc/attachments.h"
#include "ipc/auth.h"
#include "ipc/billing.h"
#include "ipc/ble.h"
#include "ipc/browser_handoff.h"
#include "ipc/builtin.h"
#include "ipc/catchup.h"
#include "ipc/chat.h"
#include "ipc/command_index.h"
#include "ipc/contacts.h"
#include "ipc/cron.h"
#include "ipc/drafts.h"
#include "ipc/feedback.h"
#include "ipc/hotkey.h"
#include "ipc/hud.h"
#include "ipc/instance.h"
#include "ipc/integrations.h"
#include "ipc/messages.h"
#include "ipc/proposals.h"
#include "ipc/reminders.h"
#include "ipc/settings.h"
#include "ipc/skills.h"
#include "ipc/system.h"
#include "ipc/system_log.h"
#include "ipc/tasks.h"
#include "ipc/threads.h"
#include "ipc/tray.h"
#include "ipc/vault.h"
#include "ipc/voice.h"
#include "ipc/voice_profile.h"

namespace tallowmere::ipc {
namespace {

// --- The vocabulary of the rows ---------------------------------------------

// The records that an argument may be (checked by their readers).
enum class Rec : std::uint8_t { None, KeyBinding, HotkeyRole, SkillInput, RosterRows, RosterAliasSeeds };

// Turns the enumerator kept in a Spec into the function pointer that a Param carries. The switch
// has no default, so a compiler that warns about unhandled enumerators will point at a Rec added
// without a case. Left without one, the new value would fall through to the null result, and its
// parameter would look as if it had no check.
constexpr CustomCheck check_of(Rec rec) {
  switch (rec) {
    // Leaves the switch for the null return below. Parameters that were not built with record()
    // take this path, since spec() defaults its check to Rec::None.
    case Rec::None: break;
    case Rec::KeyBinding: return &check_key_binding;
    case Rec::HotkeyRole: return &check_hotkey_role;
    case Rec::SkillInput: return &check_skill_input;
    case Rec::RosterRows: return &check_roster_rows;
    case Rec::RosterAliasSeeds: return &check_roster_alias_seeds;
  }
  // Null stands for "no custom check". The return also gives the function a defined result for a
  // value outside the listed enumerators.
  return nullptr;
}

// One parameter as a compile-time value, so that a row can list its
// parameters inline (args<...>) and still point at static storage.
struct Spec {
  // The bytes are stored in the object itself because a template argument may not hold a pointer
  // to a string literal. The {} matters too: template arguments are the same when all their
  // members are equal, so the unused tail has to be zero for two uses of str("id") to give one and
  // the same args<...>.
  char key[32]{};
  // Bytes in key without the terminating null, 1 to 31 for a Spec made by spec(). "id" gives 2.
  // The view in param() takes its size from here and does not search for the null.
  std::uint8_t length = 0;
  ArgType type = ArgType::String;
  // Required unless the Spec has been passed through opt(), the one place that sets this to true.
  bool optional = false;
  // Kept as an enumerator and turned into a function pointer in param(). It goes together with
  // ArgType::Custom, and record() is the helper that sets both.
  Rec check = Rec::None;

  // The string_view made here points into this Spec's own key array, so the Spec has to outlive
  // whatever uses the view. That holds for k_params, which calls param() on template arguments:
  // these are constant objects with static storage. Called on a temporary Spec, it would leave a
  // dangling view.
  constexpr Param param() const { return Param{std::string_view(key, length), type, optional, check_of(check)}; }
};

// Common builder behind the typed helpers below. N is deduced from the literal and counts its
// terminating null, so "id" arrives with N = 3. Being consteval, it can't run at run time, and a
// bad key stops the build. The result is a required parameter; opt() changes that afterwards.
template <std::size_t N>
consteval Spec spec(const char (&key)[N], ArgType type, Rec check = Rec::None) {
  // N == 1 would be the empty key. N == 32 is a key of 31 bytes, which fills key[0] to key[30] and
  // leaves key[31] as the zero it started as. The assert sits in the template, so it is checked
  // for each literal length in use.
  static_assert(N > 1 && N <= 32, "argument keys are 1 to 31 bytes");
  // Starts from the member defaults: zeroed key, not optional, no check. The copy below writes
  // just the key's own bytes and relies on the rest being zero already.
  Spec s;
  // Stops before the terminating null. The condition is written i + 1 < N so that nothing is
  // subtracted from an unsigned value. For "id", N = 3: i = 0 copies 'i', i = 1 copies 'd', and i
  // = 2 ends the loop.
  for (std::size_t i = 0; i + 1 < N; ++i) s.key[i] = key[i];
  // The cast can't lose anything, because the assert above holds N - 1 to 31 at most.
  s.length = static_cast<std::uint8_t>(N - 1);
  s.type = type;
  // Rec::None for a caller that names no check, which is how the helpers other than record() call
  // this function.
  s.check = check;
  return s;
}

// The helpers from here to record() fix the ArgType, so a row reads as a list of typed keys. Each
// needs its own template header, because the array length must be deduced from the literal and
// then passed on to spec(). A new ArgType needs a helper here before a row can use it in the same
// style.
template <std::size_t N> consteval Spec str(const char (&k)[N]) { return spec(k, ArgType::String); }
template <std::size_t N> consteval Spec boolean(const char (&k)[N]) { return spec(k, ArgType::Bool); }
template <std::size_t N> consteval Spec u32(const char (&k)[N]) { return spec(k, ArgType::U32); }
template <std::size_t N> consteval Spec u64(const char (&k)[N]) { return spec(k, ArgType::U64); }
template <std::size_t N> consteval Spec i64(const char (&k)[N]) { return spec(k, ArgType::I64); }
// A different ArgType from json_array() below, and the two are not interchangeable. open_stream
// uses both: json_array for its messages and strings for its attachment ids.
template <std::size_t N> consteval Spec strings(const char (&k)[N]) { return spec(k, ArgType::StringArray); }
template <std::size_t N> consteval Spec json_array(const char (&k)[N]) { return spec(k, ArgType::JsonArray); }
// The row names the key and no particular JSON shape. upsert_session and route_project use it, so
// the shape of their values can't be read from the table.
template <std::size_t N> consteval Spec any_json(const char (&k)[N]) { return spec(k, ArgType::Json); }
template <std::size_t N> consteval Spec object(const char (&k)[N]) { return spec(k, ArgType::Object); }
template <std::size_t N> consteval Spec string_map(const char (&k)[N]) { return spec(k, ArgType::StringMap); }
// The check has no default here, unlike in spec(), so the row must name one. Name a real record:
// Rec::None would compile and give a Custom parameter whose check pointer is null. A new kind of
// record needs an enumerator in Rec and a case in check_of() before it can be used here.
template <std::size_t N> consteval Spec record(const char (&k)[N], Rec check) {
  return spec(k, ArgType::Custom, check);
}
// Works on its own copy of the Spec and hands that back, so it wraps any of the helpers, as in
// opt(strings("attachmentIds")). Key, type and check pass through unchanged. It has to be applied
// inside args<...>, while the Spec is still a value; once it is a template argument it is
// constant.
consteval Spec opt(Spec s) {
  s.optional = true;
  return s;
}

// The static storage behind a row's parameters: one array for each distinct list of Specs, in the
// order they are written, which is the order the arguments are read. Rows with equal lists share
// an array, so reminders_complete and skills_delete, both args<str("id")>, point at the same one.
// The key views stay valid because the Specs in Ps are themselves static objects.
template <Spec... Ps>
inline constexpr std::array<Param, sizeof...(Ps)> k_params{Ps.param()...};
// Drops the array's length from the type, so rows with one parameter and rows with ten fit the
// same field. The span owns nothing; it points at the matching k_params, here two elements for
// args<str("previous"), str("replacement")>. Changing the order of the Specs changes the order in
// which arguments are read.
template <Spec... Ps>
inline constexpr std::span<const Param> args = k_params<Ps...>;
// An empty span for commands without arguments. Its size is 0, so a loop over the parameters, such
// as the one in keys_distinct(), doesn't run at all.
inline constexpr std::span<const Param> none = {};

// Short names for the enumerators, so that a row stays readable. They live in the unnamed
// namespace and are not visible outside this source file.
constexpr Kind Sync = Kind::Sync;
constexpr Kind Async = Kind::Async;
constexpr State Needs = State::Required;
// Maps to State::None, which is about AppState. It is unrelated to the lower-case none above, the
// empty parameter list; many rows hold both, one after the other, as in "Free, none".
constexpr State Free = State::None;
// Describes how the body itself rejects. A row marked Ipc or Att can still reject with a plain
// message when one of its arguments is wrong, so a caller of such a command has to handle both
// forms.
constexpr Rejects Msg = Rejects::Message;
constexpr Rejects Ipc = Rejects::IpcError;
constexpr Rejects Att = Rejects::AttachmentError;

// --- The table ----------------------------------------------------------------

constexpr std::array<TableRow, k_command_count> k_table = {{
    // Dictation, text insertion, key bindings and the HUD: run directly by the
    // dispatcher's own bodies.
    {"insert_text", Sync, Needs, args<str("text"), opt(boolean("slackAutoTag"))>, &builtin::insert_text, Msg,
     "{strategy, frontmostApp, slackMentionsTagged}"},
    {"replace_last_insertion", Sync, Needs, args<str("previous"), str("replacement")>,
     &builtin::replace_last_insertion, Msg, "bool"},
    {"focused_field", Sync, Needs, none, &builtin::focused_field, Msg, "\"editable\" | \"secure\" | \"none\""},
    {"get_bindings", Sync, Free, none, &hotkey::get_bindings, Msg, "{hero, dictation}: KeyBinding each"},
    {"start_dictation", Async, Needs, none, &builtin::start_dictation, Msg, "null"},
    {"stop_dictation", Async, Needs, none, &builtin::stop_dictation, Msg, "{text, reason?, end?, holdMs?}"},
    {"dictation_active", Async, Needs, none, &builtin::dictation_active, Msg, "bool"},
    {"toggle_hero_turn", Async, Needs, none, &voice::toggle_hero_turn, Msg, "bool: a turn was started"},
    {"clean_dictation", Async, Needs,
     args<str("transcript"), opt(str("appContext")), opt(str("appBundleId")), opt(str("windowTitle")),
          opt(str("screenContext")), opt(str("recipientHint")), opt(str("contextBefore")),
          opt(str("contextAfter")), opt(str("mode")), opt(str("previousText"))>,
     &voice::clean_dictation, Msg,
     "{text, fillerOnly?, appKind?, code?, renewsAt?, resetsAt?, tasteRemaining?}"},
    {"dictation_upsell", Async, Needs, args<str("transcript"), opt(str("appContext"))>, &voice::dictation_upsell,
     Msg, "{tip}"},
    {"post_dictation_correction", Async, Needs,
     args<str("rawTranscript"), str("inserted"), str("corrected"), str("appKind"), opt(str("recipientHint"))>,
     &voice::post_dictation_correction, Msg, "null"},
    {"approve_action", Async, Needs, args<str("messageId")>, &hud::approve_action, Msg, "null"},
    {"reject_action", Async, Needs, args<str("messageId")>, &hud::reject_action, Msg, "null"},
    {"dismiss_hud", Async, Needs, none, &hud::dismiss_hud, Msg, "null"},

    // Voice, dictation, hotkey and HUD commands.
    {"set_binding", Sync, Needs, args<record("role", Rec::HotkeyRole), record("binding", Rec::KeyBinding)>, &hotkey::set_binding,
     Msg, "null"},
    {"arm_hotkey_capture", Sync, Needs, none, &hotkey::arm_hotkey_capture, Msg, "null"},
    {"cancel_hotkey_capture", Sync, Needs, none, &hotkey::cancel_hotkey_capture, Msg, "null"},
    {"get_hud_debounce_enabled", Sync, Free, none, &hotkey::get_hud_debounce_enabled, Msg, "bool"},
    {"set_hud_debounce_enabled", Sync, Free, args<boolean("enabled")>, &hotkey::set_hud_debounce_enabled, Msg,
     "null"},
    {"set_hud_cancellable", Async, Needs, args<boolean("cancellable")>, &hud::set_hud_cancellable, Msg, "null"},
    {"set_hud_interactive", Async, Needs, args<boolean("interactive"), boolean("approval")>,
     &hud::set_hud_interactive, Msg, "null"},
    {"dom_hotkey", Async, Free, args<u32("vk"), boolean("down")>, &hotkey::dom_hotkey, Msg, "null"},
    {"set_practice_armed", Sync, Needs, args<boolean("armed")>, &hotkey::set_practice_armed, Msg, "null"},
    {"get_stt_high_accuracy", Sync, Free, none, &voice::get_stt_high_accuracy, Msg, "bool"},
    {"set_stt_high_accuracy", Sync, Free, args<boolean("enabled")>, &voice::set_stt_high_accuracy, Msg, "null"},
    {"set_dictation_vocab", Sync, Free, args<strings("terms")>, &voice::set_dictation_vocab, Msg, "null"},
    {"dictation_context", Sync, Needs, none, &voice::dictation_context, Msg, "{before, after} | null"},
    {"dictation_screen_context", Async, Free, args<boolean("includeScreen")>, &voice::dictation_screen_context,
     Msg, "{appBundleId?, windowTitle?, screenContext?, recipientHint?} | null"},
    {"frontmost_app", Sync, Needs, none, &voice::frontmost_app, Msg, "string | null"},
    {"track_dictation_field", Async, Free, none, &voice::track_dictation_field, Msg, "string | null"},
    {"tracked_field_focused", Async, Free, none, &voice::tracked_field_focused, Msg, "bool | null"},
    {"read_tracked_field", Async, Free, none, &voice::read_tracked_field, Msg, "string | null"},
    {"clear_tracked_field", Sync, Needs, none, &voice::clear_tracked_field, Msg, "null"},

    // Chat, threads and attachments.
    {"list_sessions", Async, Needs, none, &threads::list_sessions, Msg, "ChatSession[]"},
    {"upsert_session", Async, Needs, args<any_json("session")>, &threads::upsert_session, Msg, "null"},
    {"send_message", Async, Needs, args<str("sessionId"), str("body"), opt(strings("attachmentIds"))>,
     &chat::send_message, Msg, "{userMessageId, assistantMessageId}"},
    {"open_stream", Async, Needs,
     args<str("messageId"), str("sessionId"), json_array("messages"), opt(strings("attachmentIds"))>,
     &chat::open_stream, Msg, "null"},
    {"cancel_stream", Sync, Free, args<str("messageId")>, &chat::cancel_stream, Msg, "null"},
    {"delete_message", Async, Needs, args<str("sessionId"), str("messageId")>, &messages::delete_message, Msg,
     "null"},
    {"route_project", Async, Needs, args<str("transcript"), str("currentThreadId"), any_json("projects")>,
     &chat::route_project, Msg, "{suggestedProjectId, confidence, reason}"},
    {"persist_card_row", Async, Needs,
     args<str("sessionId"), str("messageId"), str("kind"), str("payloadJson"), str("body"), str("createdAt"),
          opt(str("status")), opt(strings("mirrorThreadIds"))>,
     &messages::persist_card_row, Msg, "null"},
    {"list_messages", Async, Needs, args<str("sessionId")>, &messages::list_messages, Msg, "ChatMessage[]"},
    {"settle_interrupted_turns", Async, Needs, none, &chat::settle_interrupted_turns, Msg, "u64: turns settled"},
    {"set_thread_pinned", Async, Needs, args<str("sessionId"), boolean("pinned")>, &threads::set_thread_pinned,
     Msg, "null"},
    {"rename_thread", Async, Needs, args<str("sessionId"), str("title")>, &threads::rename_thread, Msg, "null"},
    {"set_thread_status", Async, Needs, args<str("sessionId"), str("status")>, &threads::set_thread_status, Msg,
     "null"},
    {"delete_thread", Async, Needs, args<str("sessionId")>, &threads::delete_thread, Msg, "null"},
    {"set_thread_notification_mute", Async, Needs, args<str("sessionId"), opt(str("untilIso"))>,
     &threads::set_thread_notification_mute, Msg, "null"},
    {"set_thread_notification_sound", Async, Needs, args<str("sessionId"), boolean("enabled")>,
     &threads::set_thread_notification_sound, Msg, "null"},
    {"pick_attachment", Async, Needs, none, &attachments::pick_attachment, Att, "staged attachment | null"},
    {"stage_attachment_path", Async, Needs, args<str("path")>, &attachments::stage_attachment_path, Att,
     "staged attachment"},
    {"stage_attachment_bytes", Async, Needs, args<str("base64"), str("mime"), opt(str("filename"))>,
     &attachments::stage_attachment_bytes, Att, "staged attachment"},
    {"resolve_attachment", Async, Needs, args<str("fileId")>, &attachments::resolve_attachment, Att,
     "{mimeType, sizeBytes, filename, assetUrl}"},
    {"persist_assistant_attachment", Async, Needs, args<str("base64"), str("mime"), opt(str("filename"))>,
     &attachments::persist_assistant_attachment, Att, "string: \"local-\" + UUID"},
    {"drive_download_chip", Async, Needs,
     args<str("fileId"), str("mode"), str("url"), str("mime"), str("filename")>,
     &attachments::drive_download_chip, Msg, "staged attachment"},
    {"fetch_link_preview", Async, Needs, args<str("url")>, &attachments::fetch_link_preview, Msg,
     "{title, description, imageUrl}"},

    // Cards, integrations, vault, hand-offs and tasks.
    {"apply_proposal", Async, Needs,
     args<str("messageId"), opt(str("sessionId")), opt(str("payloadJson")), opt(str("kind"))>,
     &proposals::apply_proposal, Msg, "string: the apply step's result"},
    {"reject_proposal", Async, Needs,
     args<str("messageId"), opt(str("sessionId")), opt(str("payloadJson")), opt(str("kind"))>,
     &proposals::reject_proposal, Msg, "null"},
    {"update_proposal_body", Async, Needs,
     args<str("messageId"), str("body"), opt(str("sessionId")), opt(str("payloadJson")), opt(str("kind"))>,
     &proposals::update_proposal_body, Msg, "null"},
    {"save_skill", Async, Needs, args<str("messageId"), opt(str("sessionId")), opt(str("payloadJson"))>,
     &proposals::save_skill, Msg, "string: the apply step's result"},
    {"set_email_from_account", Async, Needs,
     args<str("messageId"), opt(str("accountKey")), opt(str("accountEmail"))>, &proposals::set_email_from_account,
     Msg, "null"},
    {"gmail_signature", Async, Needs, args<opt(str("account"))>, &proposals::gmail_signature, Msg,
     "string | null"},
    {"apply_integration_write", Async, Needs, args<str("messageId"), opt(str("sessionId")), opt(str("payloadJson"))>,
     &integrations::apply_integration_write, Msg, "{status, responseStatus, responseBody, errorMessage}"},
    {"connect_integration", Async, Needs,
     args<str("messageId"), str("secret"), opt(str("sessionId")), opt(str("payloadJson"))>,
     &integrations::connect_integration, Msg, "{status, errorMessage}"},
    {"integration_authorize_url", Async, Needs, args<str("provider")>, &integrations::integration_authorize_url,
     Msg, "string: the authorization URL"},
    {"integration_status", Async, Needs, args<str("provider")>, &integrations::integration_status, Msg,
     "{provider, connected, displayLabel}"},
    {"integration_disconnect", Async, Needs, args<str("provider")>, &integrations::integration_disconnect, Msg,
     "null"},
    {"integrations_authorize_url", Async, Needs,
     args<str("provider"), opt(str("connectId")), opt(boolean("addAccount"))>,
     &integrations::integrations_authorize_url, Msg, "string: the authorization URL"},
    {"integrations_status", Async, Needs, args<str("provider")>, &integrations::integrations_status, Msg,
     "JSON: the service's answer, unchanged"},
    {"integrations_disconnect", Async, Needs, args<str("provider"), opt(str("account"))>,
     &integrations::integrations_disconnect, Msg, "null"},
    {"integrations_set_primary", Async, Needs, args<str("provider"), str("accountKey")>,
     &integrations::integrations_set_primary, Msg, "null"},
    {"external_tasks_assigned", Async, Needs, args<str("provider")>, &tasks::external_tasks_assigned, Msg,
     "{status, body}"},
    {"external_task_complete", Async, Needs, args<str("provider"), str("id"), opt(str("account"))>,
     &tasks::external_task_complete, Msg, "{status, body}"},
    {"vault_list", Async, Needs, none, &vault::vault_list, Msg, "[{site, username, updatedAt}]"},
    {"vault_save", Async, Needs, args<str("site"), str("username"), str("password"), opt(str("totpSecret"))>,
     &vault::vault_save, Msg, "null"},
    {"vault_delete", Async, Needs, args<str("site")>, &vault::vault_delete, Msg, "null"},
    {"vault_audit", Async, Needs, none, &vault::vault_audit, Msg, "[{site, action, source, outcome, at}]"},
    {"apply_vault_request", Async, Needs,
     args<str("messageId"), str("username"), str("password"), opt(str("totpSecret")), opt(str("sessionId")),
          opt(str("payloadJson"))>,
     &vault::apply_vault_request, Msg, "{status, errorMessage}"},
    {"handoff_check", Async, Needs, args<str("handoffId")>, &browser_handoff::handoff_check, Msg, "JSON | null"},
    {"handoff_frame", Async, Needs, args<str("handoffId"), u64("since")>, &browser_handoff::handoff_frame, Msg,
     "null | {ended} | {b64, seq, url, width, height}"},
    {"handoff_input", Async, Needs, args<str("handoffId"), json_array("events")>, &browser_handoff::handoff_input,
     Msg, "JSON | null"},
    {"handoff_end", Async, Needs, args<str("handoffId")>, &browser_handoff::handoff_end, Msg, "bool"},
    {"handoff_status", Async, Needs, args<str("handoffId")>, &browser_handoff::handoff_status, Msg,
     "JSON | null"},
    {"mark_task_complete", Async, Needs,
     args<str("messageId"), opt(str("sessionId")), opt(str("payloadJson")), opt(str("kind"))>,
     &tasks::mark_task_complete, Msg, "null"},
    {"reopen_task", Async, Needs,
     args<str("messageId"), opt(str("sessionId")), opt(str("payloadJson")), opt(str("kind"))>,
     &tasks::reopen_task, Msg, "null"},
    {"set_personal_task_complete", Async, Needs,
     args<str("messageId"), boolean("complete"), opt(str("sessionId")), opt(str("payloadJson"))>,
     &tasks::set_personal_task_complete, Msg, "null"},

    // Contacts, drafts, catch-up and the writing profile.
    {"contacts_authorization", Sync, Needs, none, &contacts::contacts_authorization, Msg,
     "\"granted\" | \"denied\" | \"notDetermined\""},
    {"request_contacts_access", Async, Needs, none, &contacts::request_contacts_access, Msg,
     "\"granted\" | \"denied\" | \"notDetermined\""},
    {"import_system_contacts", Async, Needs, none, &contacts::import_system_contacts, Msg,
     "u64: contacts imported"},
    {"ranked_contacts", Sync, Free, none, &contacts::ranked_contacts, Msg,
     "[{id, displayName, channel, handle}], at most 50"},
    {"slack_mention_preview", Sync, Free, args<str("body"), str("target")>, &contacts::slack_mention_preview, Msg,
     "{text, spans: [[start, end]]}"},
    {"save_roster", Sync, Free,
     args<record("rows", Rec::RosterRows), str("userEmail"), str("userPhone")>, &contacts::save_roster, Msg,
     "null"},
    {"resolve_contact", Sync, Free,
     args<str("query"), str("channel"), opt(str("contextHint")), opt(str("category"))>, &contacts::resolve_contact,
     Msg, "ResolveOutcome"},
    {"record_contact_confirmation", Sync, Free, args<str("query"), str("channel"), str("contactId")>,
     &contacts::record_contact_confirmation, Msg, "null"},
    {"record_contact_rejection", Sync, Free, args<str("query"), str("channel"), str("contactId")>,
     &contacts::record_contact_rejection, Msg, "null"},
    {"resolve_contact_disambiguation", Sync, Free,
     args<str("query"), str("channel"), str("chosenId"), strings("optionIds"), opt(str("contextHint"))>,
     &contacts::resolve_contact_disambiguation, Msg, "null"},
    {"contact_display_name", Sync, Free, args<str("address"), str("channel")>, &contacts::contact_display_name,
     Msg, "string | null"},
    {"set_contact_preference", Sync, Free, args<str("contactId"), str("key"), str("value")>,
     &contacts::set_contact_preference, Msg, "null"},
    {"set_contact_nickname", Sync, Free, args<str("contactId"), str("phrase")>, &contacts::set_contact_nickname,
     Msg, "null"},
    {"contacts_sync_directory", Async, Needs, args<str("provider"), opt(str("account"))>,
     &contacts::contacts_sync_directory, Msg, "null"},
    {"send_draft", Async, Needs,
     args<str("messageId"), opt(str("bookingViewSnapshotJson")), opt(str("bookingChipsHtml"))>,
     &drafts::send_draft, Msg, "{status, confirmation}"},
    {"pick_reply_target", Async, Needs, args<str("messageId"), opt(u64("candidateIndex")), opt(u64("index"))>,
     &catchup::pick_reply_target, Msg, "ChatMessage"},
    {"dismiss_reply_target", Async, Needs, args<str("messageId")>, &catchup::dismiss_reply_target, Msg, "null"},
    {"edit_catchup_draft", Async, Needs, args<str("messageId"), str("body")>, &catchup::edit_catchup_draft, Msg,
     "ChatMessage"},
    {"regenerate_catchup_draft", Async, Needs, args<str("messageId"), opt(str("instruction"))>,
     &catchup::regenerate_catchup_draft, Msg, "ChatMessage"},
    {"send_catchup_draft", Async, Needs, args<str("messageId")>, &catchup::send_catchup_draft, Msg, "bool"},
    {"dismiss_catchup_draft", Async, Needs, args<str("messageId")>, &catchup::dismiss_catchup_draft, Msg, "bool"},
    {"create_catchup_suppression", Async, Needs,
     args<str("senderEmail"), opt(str("senderName")), opt(str("subject")), opt(str("snippet"))>,
     &catchup::create_catchup_suppression, Msg, "{suppression, deduped}"},
    {"list_catchup_suppressions", Async, Needs, none, &catchup::list_catchup_suppressions, Msg,
     "catch-up suppression[]"},
    {"delete_catchup_suppression", Async, Needs, args<str("id")>, &catchup::delete_catchup_suppression, Msg,
     "null"},
    {"fetch_mail_thread", Async, Needs, args<str("provider"), str("threadId"), opt(str("account"))>,
     &catchup::fetch_mail_thread, Msg, "{thread_id, messages, source, account_email}"},
    {"voice_profile_rebuild", Async, Needs, none, &voice_profile::voice_profile_rebuild, Msg,
     "{ok, built: [{channel, category, sampleCount}]}"},
    {"voice_profile_set_override", Async, Needs, args<str("key"), boolean("value")>,
     &voice_profile::voice_profile_set_override, Msg, "null"},

    // Reminders, scheduled jobs, skills and the wearable.
    {"reminders_list", Async, Needs, none, &reminders::reminders_list, Msg, "reminder[]"},
    {"reminders_create_one_off", Async, Free, args<str("title"), str("fireAt"), str("channel")>,
     &reminders::reminders_create_one_off, Msg, "bool"},
    {"reminders_create_recurring", Async, Needs, args<str("title"), str("cronExpr"), str("channel")>,
     &reminders::reminders_create_recurring, Msg, "bool"},
    {"reminders_complete", Async, Needs, args<str("id")>, &reminders::reminders_complete, Msg, "null"},
    {"reminders_snooze", Async, Free, args<str("id"), str("fireAt")>, &reminders::reminders_snooze, Msg, "null"},
    {"reminders_edit_time", Async, Free, args<str("id"), str("fireAt")>, &reminders::reminders_edit_time, Msg,
     "null"},
    {"reminders_edit_channel", Async, Free, args<str("id"), str("channel")>, &reminders::reminders_edit_channel,
     Msg, "null"},
    {"reminders_delete", Async, Needs, args<str("id")>, &reminders::reminders_delete, Msg, "null"},
    {"scheduled_reminders_list", Async, Needs, none, &reminders::scheduled_reminders_list, Msg,
     "[{id, body, channel, fireAt}]"},
    {"cron_list", Async, Needs, none, &cron::cron_list, Msg, "scheduled job[]"},
    {"cron_create", Async, Needs,
     args<str("name"), str("cronExpr"), str("timezone"), str("prompt"), boolean("enabled")>, &cron::cron_create,
     Msg, "string: the new job's id"},
    {"cron_set_enabled", Async, Needs, args<str("jobId"), boolean("enabled")>, &cron::cron_set_enabled, Msg,
     "null"},
    {"cron_delete", Async, Needs, args<str("jobId")>, &cron::cron_delete, Msg, "null"},
    {"cron_run_now", Async, Needs, args<str("jobId")>, &cron::cron_run_now, Msg, "null"},
    {"cron_update", Async, Needs,
     args<str("jobId"), str("name"), str("cronExpr"), str("timezone"), str("prompt")>, &cron::cron_update, Msg,
     "null"},
    {"cron_reset", Async, Needs, args<str("jobId"), str("timezone")>, &cron::cron_reset, Msg, "null"},
    {"seed_defaults", Async, Needs, args<str("timezone")>, &cron::seed_defaults, Msg, "null"},
    {"set_automation_enabled", Async, Needs, args<str("automationId"), boolean("enabled")>,
     &cron::set_automation_enabled, Msg, "null"},
    {"seed_roster_aliases", Async, Needs, args<record("seeds", Rec::RosterAliasSeeds)>,
     &cron::seed_roster_aliases, Msg, "null"},
    {"skills_list", Async, Needs, none, &skills::skills_list, Msg, "skill[]"},
    {"skills_create", Async, Needs, args<record("skill", Rec::SkillInput)>, &skills::skills_create, Msg, "bool"},
    {"skills_update", Async, Needs, args<record("skill", Rec::SkillInput)>, &skills::skills_update, Msg, "bool"},
    {"skills_delete", Async, Needs, args<str("id")>, &skills::skills_delete, Msg, "bool"},
    {"skills_enable_suggestion", Async, Needs,
     args<str("id"), str("marker"), opt(str("defaultCron")), opt(str("cronPrompt")), opt(str("title")),
          opt(str("description")), opt(str("instructions"))>,
     &skills::skills_enable_suggestion, Msg, "bool"},
    {"skills_disable_suggestion", Async, Needs, args<str("id"), str("marker")>, &skills::skills_disable_suggestion,
     Msg, "bool"},
    {"load_skill_suggestion", Async, Needs, args<str("messageId"), opt(str("sessionId")), opt(str("payloadJson"))>,
     &skills::load_skill_suggestion, Msg, "ChatMessage"},
    {"scan", Async, Needs, none, &ble::scan, Msg, "null"},
    {"stop_scan", Async, Needs, none, &ble::stop_scan, Msg, "null"},
    {"connect", Async, Needs, args<str("peripheralId")>, &ble::connect, Msg, "null"},
    {"disconnect", Async, Needs, none, &ble::disconnect, Msg, "null"},
    {"paired", Async, Needs, none, &ble::paired, Msg, "{id, name, rssi} | null"},
    {"battery", Async, Needs, none, &ble::battery, Msg, "0..255 | null"},
    {"adapter_state", Async, Free, none, &ble::adapter_state, Msg,
     "\"poweredOff\" | \"ready\" | \"unauthorized\""},

    // Billing: a failed body rejects with an IpcError.
    {"billing_status", Async, Needs, none, &billing::billing_status, Ipc, "billing status"},
    {"billing_credits", Async, Needs, none, &billing::billing_credits, Ipc, "credits"},
    {"billing_plans", Async, Needs, none, &billing::billing_plans, Ipc, "plan catalogue"},
    {"billing_checkout_url", Async, Needs, args<str("plan"), opt(str("period"))>, &billing::billing_checkout_url,
     Ipc, "{url}"},
    {"billing_credit_pack_url", Async, Needs, args<str("pack")>, &billing::billing_credit_pack_url, Ipc, "{url}"},
    {"billing_portal_url", Async, Needs, none, &billing::billing_portal_url, Ipc, "{url}"},
    {"billing_reactivate", Async, Needs, none, &billing::billing_reactivate, Ipc, "billing status"},
    {"billing_auto_refill_get", Async, Needs, none, &billing::billing_auto_refill_get, Ipc, "auto-refill status"},
    {"billing_auto_refill_set", Async, Needs,
     args<boolean("enabled"), i64("thresholdCredits"), i64("refillCredits"), i64("monthlyLimitCents")>,
     &billing::billing_auto_refill_set, Ipc, "auto-refill status"},
    {"billing_referral", Async, Needs, none, &billing::billing_referral, Ipc, "referral status | null"},
    {"billing_invite_friend", Async, Needs, args<str("email")>, &billing::billing_invite_friend, Ipc,
     "string: the invitation link"},
    {"billing_team", Async, Needs, none, &billing::billing_team, Ipc, "team view"},
    {"billing_team_invite", Async, Needs, args<str("email")>, &billing::billing_team_invite, Ipc, "{link, token}"},
    {"billing_team_remove", Async, Needs, args<str("sub")>, &billing::billing_team_remove, Ipc, "null"},
    {"billing_team_create", Async, Needs, none, &billing::billing_team_create, Ipc, "null"},
    {"billing_team_request_join", Async, Needs, none, &billing::billing_team_request_join, Ipc,
     "string: the join request's status"},
    {"billing_team_approve", Async, Needs, args<str("sub")>, &billing::billing_team_approve, Ipc, "null"},
    {"billing_team_deny", Async, Needs, args<str("sub")>, &billing::billing_team_deny, Ipc, "null"},
    {"billing_team_set_auto_join", Async, Needs, args<boolean("enabled")>, &billing::billing_team_set_auto_join,
     Ipc, "null"},

    // Account, settings, instance, feedback, logs, system and the tray popup.
    {"login", Async, Needs, args<opt(boolean("native"))>, &auth::login, Msg, "{sub, email, firstName} | null"},
    {"complete_oauth", Async, Needs, args<str("callbackUrl")>, &auth::complete_oauth, Msg,
     "{sub, email, firstName} | null"},
    {"logout", Async, Needs, none, &auth::logout, Msg, "null"},
    {"current_user", Async, Needs, none, &auth::current_user, Msg, "{sub, email, firstName} | null"},
    {"is_signed_in", Async, Needs, none, &auth::is_signed_in, Msg, "{signedIn, user}"},
    {"account_id", Async, Needs, none, &auth::account_id, Msg, "string | null"},
    {"get_settings", Async, Needs, none, &settings::get_settings, Msg,
     "{kind: \"settings\", settings} | {kind: \"reset\"}"},
    {"update_settings", Async, Needs, args<object("patch")>, &settings::update_settings, Msg, "null"},
    {"get_tone_consent", Async, Needs, none, &contacts::get_tone_consent, Msg, "bool"},
    {"set_tone_consent", Async, Needs, args<boolean("enabled")>, &contacts::set_tone_consent, Msg, "null"},
    {"get_email_footer_enabled", Async, Needs, none, &contacts::get_email_footer_enabled, Msg, "bool"},
    {"set_email_footer_enabled", Async, Needs, args<boolean("enabled")>, &contacts::set_email_footer_enabled, Msg,
     "null"},
    {"instance_current", Async, Needs, args<opt(boolean("wake"))>, &instance::instance_current, Msg,
     "instance object"},
    {"instance_provision", Async, Needs, none, &instance::instance_provision, Msg, "instance object"},
    {"submit_feedback", Async, Needs, args<str("kind"), str("title"), str("message")>, &feedback::submit_feedback,
     Msg, "null"},
    {"client_log", Sync, Free, args<str("area"), str("event"), opt(string_map("context"))>, &system::client_log,
     Msg, "null"},
    {"fe_log", Sync, Free, args<str("level"), str("message")>, &system::fe_log, Msg, "null"},
    {"check_permissions", Sync, Needs, none, &system::check_permissions, Msg,
     "{microphone, notifications, inputMonitoring}"},
    {"request_microphone", Sync, Needs, none, &system::request_microphone, Msg,
     "{microphone, notifications, inputMonitoring}"},
    {"permissions_all_granted", Sync, Needs, none, &system::permissions_all_granted, Msg, "bool"},
    {"open_url", Sync, Free, args<str("url")>, &system::open_url, Msg, "null"},
    {"open_settings_pane", Sync, Free, args<str("pane")>, &system::open_settings_pane, Msg, "null"},
    {"app_about", Sync, Free, none, &system::app_about, Msg, "{name, version, copyright}"},
    {"support_diagnostics", Sync, Free, none, &system::support_diagnostics, Msg, "{appVersion, osVersion}"},
    {"log_hang_report", Sync, Free, args<str("stamp"), str("body")>, &system::log_hang_report, Msg,
     "string: the written file's path"},
    {"user_presence_nudge", Sync, Free, none, &system::user_presence_nudge, Msg, "null"},
    {"tray_open_main", Sync, Free, none, &tray::tray_open_main, Msg, "null"},
    {"tray_open_settings", Sync, Free, none, &tray::tray_open_settings, Msg, "null"},
    {"tray_open_help", Sync, Free, none, &tray::tray_open_help, Msg, "null"},
    {"tray_open_thread", Sync, Free, args<str("sessionId")>, &tray::tray_open_thread, Msg, "null"},
    {"tray_check_updates", Async, Free, none, &tray::tray_check_updates, Msg, "null"},
    {"tray_quit", Sync, Free, none, &tray::tray_quit, Msg, "null"},
}};

// --- Checks of the whole table, at compile time --------------------------------

constexpr std::size_t count_sync() {
  // Runs over the finished table during compilation, for the two asserts below. It counts the Sync
  // rows; the Async count is then the table size less this number.
  std::size_t n = 0;
  for (const auto& row : k_table) n += row.kind == Kind::Sync ? 1 : 0;
  return n;
}
// Guards against a row whose kind was changed or added without meaning to. The kind decides which
// thread a body runs on, so a flip from Async to Sync would move work onto the main thread. After
// an intended change, update k_sync_command_count and the number in the message together.
static_assert(count_sync() == k_sync_command_count, "44 commands run on the main thread");
// The other half of the split: 44 + 153 = 197 rows. Adding an Async command means raising
// k_command_count and this 153, both in the condition and in the message. Adding a Sync command
// raises k_command_count and k_sync_command_count and leaves 153 alone.
static_assert(k_table.size() - count_sync() == 153, "153 commands run on the runtime");

// Within a row, no key is declared twice.
constexpr bool keys_distinct() {
  // Keys are compared within one row at a time. The same key in different rows is normal, as with
  // messageId, because each command reads its own JSON object.
  for (const auto& row : k_table) {
    // Compares each pair once, since j starts behind i. The ten parameters of clean_dictation take
    // 10 * 9 / 2 = 45 comparisons; a row with one parameter or none takes no comparison and
    // passes.
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      for (std::size_t j = i + 1; j < row.params.size(); ++j) {
        // Looks at the key alone, so two parameters with the same key and different types are
        // refused as well. Both would name the same member of the JSON object.
        if (row.params[i].key == row.params[j].key) return false;
      }
    }
  }
  return true;
}
// Stops the build without saying which row is at fault, so look first at the argument list that
// was edited last.
static_assert(keys_distinct());

// A narrower copy of the table for dispatch and lookup, without the shape of the rejections and
// the reply text. It is derived from k_table, so a command is edited in one place. Row i here
// describes the same command as row i there, and find_table_row() depends on that. The lambda is
// called on the spot, at compile time, because filling the array takes a loop.
constexpr std::array<CommandRow, k_command_count> k_rows = [] {
  // The rows start value-initialized and are then all overwritten, since both arrays have
  // k_command_count elements.
  std::array<CommandRow, k_command_count> rows{};
  for (std::size_t i = 0; i < k_table.size(); ++i) {
    const TableRow& t = k_table[i];
    // The values are matched to the fields of CommandRow by position, so the order here must
    // follow the order of its declaration. A field added to TableRow doesn't reach the
    // dispatcher's rows unless it is added here too.
    rows[i] = CommandRow{t.name, t.kind, t.state, t.params, t.body};
  }
  return rows;
}();

// Holds the address of k_rows and no copy of the rows, so k_rows must come first and have static
// storage. The shortest names show how it works: "scan" takes sorted position 0, "login" 1, then
// "fe_log", "logout" and "paired" 2 to 4. So first_[6] is 2 and first_[7] is 5. A lookup of
// "logout" searches 2 up to 5, tries the middle, 3, and has its row after one comparison.
constexpr CommandIndex<k_command_count> k_index{k_rows};
// 4 to 30 bytes of [a-z_], all distinct.
static_assert(k_index.valid());
// Tries one real lookup during compilation. valid() checks the names but never runs the binary
// search, so this covers the path from a name of 19 bytes to its row and kind. The null test comes
// first because && stops there, before the pointer is used. Renaming this command or changing its
// kind means changing this assert as well.
static_assert(k_index.find("user_presence_nudge") != nullptr &&
              k_index.find("user_presence_nudge")->kind == Kind::Sync);

}  // namespace

// The rows come in the order of the table, by family, and not in the sorted order used by the
// index. The span points at constant static data, so it stays valid for the whole run and the
// caller has nothing to release.
std::span<const CommandRow> command_rows() { return k_rows; }

// Returns null for an unknown name. Names under 4 or over 30 bytes are turned away before any
// comparison, the empty name among them. The match is exact and case counts: "Scan" has the length
// of "scan" but differs in its first byte, so the search ends with null. A result points into
// k_rows and doesn't depend on the lifetime of the name passed in.
const CommandRow* find_command(std::string_view name) { return k_index.find(name); }

// The full rows, with the rejection shape and reply text that command_rows() leaves out. Both
// spans have the same length and order, so one position serves for both.
std::span<const TableRow> command_table() { return k_table; }

// Finds the full row without a second index: the name is looked up among the dispatch rows, and
// the position of the hit is used in k_table. This works as long as k_rows is built from k_table
// row by row, without sorting or skipping any.
const TableRow* find_table_row(std::string_view name) {
  const CommandRow* row = k_index.find(name);
  // Has to come before the subtraction below, which is defined just for a pointer into k_rows.
  if (row == nullptr) return nullptr;
  // The index returns pointers into k_rows itself, so subtracting its start gives the row's
  // position. For "replace_last_insertion", the second row, the difference is 1 and the result is
  // &k_table[1]. The difference is signed but can't be negative here, so the cast keeps its value.
  return &k_table[static_cast<std::size_t>(row - k_rows.data())];
}

}  // namespace tallowmere::ipc
