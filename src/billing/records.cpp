/*
 * Describes, as constant tables, how the billing replies are read and written back for the UI. An
 * entry gives a key, a type and a presence, then, where needed, a nested record, a second key to
 * read from and a name to write under. Small records come first, larger ones point to them, and
 * the schemas at the end are what billing.cpp passes to the JSON record reader with the reply
 * text. There is no logic or changing state here, so a change to a reply's shape is a change to a
 * table entry.
 */
#include "billing/records.h"

namespace tallowmere::billing {
namespace {

using json::FieldSchema;
using json::FieldType;
using json::Presence;
using json::RecordSchema;

constexpr auto Text = FieldType::String;
constexpr auto Bool = FieldType::Bool;
constexpr auto Int = FieldType::Int64;
constexpr auto Float = FieldType::Float64;
// Presence is about the key, not the type. In these tables Defaulted goes only with integers,
// flags and lists; texts, floats and single nested records are either Required or Optional.
constexpr auto Required = Presence::Required;
constexpr auto Defaulted = Presence::Defaulted;
constexpr auto Optional = Presence::Optional;

// Team view.
constexpr FieldSchema k_team_org_fields[] = {
    {"plan_id", Text, Optional}, {"seats", Int, Optional}, {"status", Text, Optional}, {"admin_sub", Text, Optional}};
// A nested record has to be defined above the table that points to it: k_team_view_fields takes
// the address of this one.
constexpr RecordSchema k_team_org{k_team_org_fields};
constexpr FieldSchema k_team_member_fields[] = {{"cognito_sub", Text, Required},
                                                {"email", Text, Required},
                                                {"role", Text, Required},
                                                {"usage_credits", Int, Defaulted},
                                                {"cap_credits", Int, Optional}};
constexpr RecordSchema k_team_member{k_team_member_fields};
// The id is read here as "cognito_sub", while team_approve and team_deny send theirs as "sub"; the
// two spellings are not interchangeable.
constexpr FieldSchema k_join_request_fields[] = {
    {"cognito_sub", Text, Required}, {"email", Text, Required}, {"requested_at", Text, Optional}};
constexpr RecordSchema k_join_request{k_join_request_fields};
constexpr FieldSchema k_discoverable_fields[] = {
    {"domain", Text, Optional}, {"org_exists", Bool, Defaulted}, {"request_pending", Bool, Defaulted}};
constexpr RecordSchema k_discoverable{k_discoverable_fields};
// No key is Required at this level, but what is present must still fit its own table: a member
// needs "cognito_sub", "email" and "role".
constexpr FieldSchema k_team_view_fields[] = {
    {"org", FieldType::Record, Optional, &k_team_org},
    {"members", FieldType::RecordList, Defaulted, &k_team_member},
    {"is_admin", Bool, Defaulted},
    {"pending_requests", FieldType::RecordList, Defaulted, &k_join_request},
    {"auto_join", Bool, Defaulted},
    {"discoverable", FieldType::Record, Optional, &k_discoverable},
};

// Team membership.
constexpr FieldSchema k_team_invite_fields[] = {
    {"invite_link", Text, Required, nullptr, {}, "link"}, {"token", Text, Required}};
// Optional because team_request_join answers "requested" by itself when the reply holds no status
// text.
constexpr FieldSchema k_join_response_fields[] = {{"status", Text, Optional}};

// Links.
constexpr FieldSchema k_link_fields[] = {{"url", Text, Required}};

// Subscription status: the period fields are read under either spelling.
constexpr FieldSchema k_billing_status_fields[] = {
    {"status", Text, Required},
    {"active", Bool, Required},
    {"periodEnd", Text, Optional, nullptr, "period_end"},
    {"cancelAtPeriodEnd", Bool, Optional, nullptr, "cancel_at_period_end"},
    {"currentPeriodEnd", Text, Optional, nullptr, "current_period_end"},
    {"onboarding_variant", Text, Optional},
};

// Auto-refill.
constexpr FieldSchema k_auto_refill_fields[] = {
    {"enabled", Bool, Defaulted},
    {"threshold_credits", Int, Defaulted},
    {"refill_credits", Int, Defaulted},
    {"monthly_limit_cents", Int, Defaulted},
    {"month_spent_cents", Int, Defaulted},
    {"remaining_cents", Int, Defaulted},
    {"has_payment_method", Bool, Defaulted},
    {"is_org_admin", Bool, Defaulted},
    {"last_refill_at", Text, Optional},
    {"last_refill_credits", Int, Optional},
    {"consecutive_failures", Int, Defaulted},
};

// Referrals.
constexpr FieldSchema k_referee_fields[] = {{"email", Text, Optional}, {"sub", Text, Optional}, {"status", Text, Required}};
constexpr RecordSchema k_referee{k_referee_fields};
// "referees" is the one list in these tables that is Optional instead of Defaulted, so a missing
// list is not treated like the missing "members" of a team.
constexpr FieldSchema k_referral_status_fields[] = {
    {"code", Text, Required},         {"link", Text, Required},
    {"converted", Int, Defaulted},    {"pending", Int, Defaulted},
    {"boostCredits", Int, Defaulted}, {"referees", FieldType::RecordList, Optional, &k_referee},
};
// Not renamed, unlike the same key in the team invite: invite_friend looks up "invite_link" in the
// decoded record, and another output name would break that.
constexpr FieldSchema k_friend_invite_fields[] = {{"invite_link", Text, Required}};

// Plan catalogue.
constexpr FieldSchema k_plan_fields[] = {
    {"id", Text, Required},
    {"name", Text, Required},
    {"priceUsd", Float, Required},
    {"annualPriceUsd", Float, Optional},
    {"monthlyCredits", Int, Required},
    {"modelTier", Text, Optional},
    {"backups", Bool, Optional},
    {"seats", Int, Optional},
    {"blurb", Text, Optional},
    {"features", FieldType::StringList, Defaulted},
    {"badge", Text, Optional},
    {"assistant", Bool, Optional},
    {"creditsDisplay", Text, Optional},
    {"hidden", Bool, Optional},
};
constexpr RecordSchema k_plan{k_plan_fields};
constexpr FieldSchema k_model_rates_fields[] = {{"input", Float, Required}, {"output", Float, Required}};
constexpr RecordSchema k_model_rates{k_model_rates_fields};
constexpr FieldSchema k_model_fields[] = {
    {"id", Text, Required},
    {"displayName", Text, Required},
    {"description", Text, Required},
    {"sortOrder", Int, Defaulted},
    {"ratesUsdPerMTok", FieldType::Record, Required, &k_model_rates},
};
constexpr RecordSchema k_model{k_model_fields};
constexpr FieldSchema k_trial_fields[] = {{"credits", Int, Required}, {"days", Int, Required}};
constexpr RecordSchema k_trial{k_trial_fields};
constexpr FieldSchema k_pack_fields[] = {
    {"id", Text, Required}, {"name", Text, Required}, {"credits", Int, Required}, {"priceUsd", Float, Required}};
constexpr RecordSchema k_pack{k_pack_fields};
constexpr FieldSchema k_referral_terms_fields[] = {{"boostCredits", Int, Defaulted}};
constexpr RecordSchema k_referral_terms{k_referral_terms_fields};
// The three lists may be missing, but "trial" and "referral" may not. An empty "referral" object
// fits, since its single field is Defaulted; leaving the object out does not.
constexpr FieldSchema k_plans_fields[] = {
    {"plans", FieldType::RecordList, Defaulted, &k_plan},
    {"models", FieldType::RecordList, Defaulted, &k_model},
    {"trial", FieldType::Record, Required, &k_trial},
    {"packs", FieldType::RecordList, Defaulted, &k_pack},
    {"referral", FieldType::Record, Required, &k_referral_terms},
};

// Credits.
constexpr FieldSchema k_pending_plan_fields[] = {
    {"id", Text, Required}, {"effective_at", Text, Optional}, {"assistant", Bool, Defaulted}};
constexpr RecordSchema k_pending_plan{k_pending_plan_fields};
// "assistant" is Optional here but Defaulted inside "pending_plan", so a missing key is not
// handled alike in the two places.
constexpr FieldSchema k_credits_fields[] = {
    {"balance_credits", Int, Defaulted},
    {"granted_credits", Int, Defaulted},
    {"enforced", Bool, Optional},
    {"plan_id", Text, Optional},
    {"model_tier", Text, Optional},
    {"period_end", Text, Optional},
    {"trial", Bool, Defaulted},
    {"trial_ends_at", Text, Optional},
    {"invite_kind", Text, Optional},
    {"is_org_admin", Bool, Optional},
    {"org_id", Text, Optional},
    {"assistant", Bool, Optional},
    {"pending_plan", FieldType::Record, Optional, &k_pending_plan},
};

}  // namespace

// A const at namespace scope is private to its source file by default; the extern declarations in
// the included header are what make these visible to billing.cpp.
const json::RecordSchema k_team_view{k_team_view_fields};
const json::RecordSchema k_team_invite{k_team_invite_fields};
const json::RecordSchema k_join_response{k_join_response_fields};
// https_link takes "url" as a string without checking its type, so it relies on this field staying
// Required and Text.
const json::RecordSchema k_link{k_link_fields};
const json::RecordSchema k_billing_status{k_billing_status_fields};
// Used for the reply to both the read and the change of auto-refill. A change sends just the first
// four keys; the others are only ever read.
const json::RecordSchema k_auto_refill_status{k_auto_refill_fields};
const json::RecordSchema k_referral_status{k_referral_status_fields};
const json::RecordSchema k_friend_invite{k_friend_invite_fields};
const json::RecordSchema k_plans{k_plans_fields};
const json::RecordSchema k_credits{k_credits_fields};

}  // namespace tallowmere::billing
