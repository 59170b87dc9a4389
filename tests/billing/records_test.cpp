// How each billing record is read from a reply and written for the UI: the
// defaults, nulls, aliases, the array form, and the integer and float rules,
// one table per record family.
#include <gtest/gtest.h>

#include <string>

#include "billing/records.h"
#include "util/json_record.h"

namespace tallowmere::billing {
namespace {

// One row of a record table: a reply body and what reading it must give. The suites below share
// this type and check(), and differ only in the schema they pass, so a new rule for a record is
// normally one more row.
struct Case {
  const char* name;
  std::string body;
  std::string expected;  // the record as the UI receives it, or the start of the fault after "!"
};

// GoogleTest numbers the parameterised tests and prints the parameter beside the number; with this
// overload it prints the row's name instead of the raw contents of the struct. It has to stay in
// the namespace of Case to be found.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Reads the body by the schema, then takes one of two paths by the first character of expected. A
// failed ASSERT returns only from this function, which is enough because the suites do nothing
// after calling it.
void check(const json::RecordSchema& schema, const Case& c) {
  auto read = json::read_record_text(c.body, schema);
  if (c.expected.starts_with("!")) {
    ASSERT_FALSE(read.has_value()) << json::dump(*read);
    const std::string want = c.expected.substr(1);
    EXPECT_EQ(read.error().substr(0, want.size()), want) << read.error();
    // The position the row left off must still be there, whatever the fault.
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
  } else {
    ASSERT_TRUE(read.has_value()) << read.error();
    // The comparison is of exact text, so it also fixes the order of the keys, the nulls written
    // for absent fields, and whether a number is written as 20 or 20.0.
    EXPECT_EQ(json::dump(*read), c.expected);
  }
}

// Each record has its own suite class, since a TEST_P body runs for every row instantiated for its
// class and here it names one schema.
class TeamView : public ::testing::TestWithParam<Case> {};
TEST_P(TeamView, Reads) { check(k_team_view, GetParam()); }
// An absent field takes its default, but null is accepted only where the field is optional:
// members and is_admin refuse it. The array form fills fields by position and may stop early, so
// ["t","f"] leaves requested_at null and ["d.com",true] leaves request_pending false. It may not
// run over: the record has six fields and seven elements are a fault. 9223372036854775808 is one
// more than a signed 64-bit integer can hold. Faults name the innermost field, `seats`, and not
// the path to it.
INSTANTIATE_TEST_SUITE_P(
    Billing, TeamView,
    ::testing::Values(
        Case{"empty", "{}",
             R"({"org":null,"members":[],"is_admin":false,"pending_requests":[],"auto_join":false,"discoverable":null})"},
        Case{"member_defaults_and_extra_keys",
             R"({"members":[{"cognito_sub":"s","email":"e","role":"r","x":1}],"org":{"seats":3,"y":2},"z":0})",
             R"({"org":{"plan_id":null,"seats":3,"status":null,"admin_sub":null},"members":[{"cognito_sub":"s","email":"e","role":"r","usage_credits":0,"cap_credits":null}],"is_admin":false,"pending_requests":[],"auto_join":false,"discoverable":null})"},
        Case{"negative_usage_passes", R"({"members":[{"cognito_sub":"s","email":"e","role":"r","usage_credits":-5}]})",
             R"({"org":null,"members":[{"cognito_sub":"s","email":"e","role":"r","usage_credits":-5,"cap_credits":null}],"is_admin":false,"pending_requests":[],"auto_join":false,"discoverable":null})"},
        Case{"array_form", R"([null,[["s","e","r",1,2]],true,[["t","f"]],true,["d.com",true]])",
             R"({"org":null,"members":[{"cognito_sub":"s","email":"e","role":"r","usage_credits":1,"cap_credits":2}],"is_admin":true,"pending_requests":[{"cognito_sub":"t","email":"f","requested_at":null}],"auto_join":true,"discoverable":{"domain":"d.com","org_exists":true,"request_pending":false}})"},
        Case{"fractional_usage", R"({"members":[{"cognito_sub":"s","email":"e","role":"r","usage_credits":1.5}]})",
             "!invalid type: expected integer, found float at `usage_credits`"},
        Case{"member_without_email", R"({"members":[{"cognito_sub":"s","role":"r"}]})", "!missing field `email`"},
        Case{"request_without_email", R"({"pending_requests":[{"cognito_sub":"s"}]})", "!missing field `email`"},
        Case{"null_members", R"({"members":null})", "!invalid type: expected a list, found null at `members`"},
        Case{"null_flag", R"({"is_admin":null})", "!invalid type: expected boolean, found null at `is_admin`"},
        Case{"duplicate_key", R"({"is_admin":true,"is_admin":false})", "!duplicate field `is_admin`"},
        Case{"too_long_array", R"([null,[],false,[],false,null,1])", "!invalid length 7"},
        Case{"integer_past_i64", R"({"org":{"seats":9223372036854775808}})", "!integer out of range at `seats`"},
        Case{"not_json", "<html>", "!syntax error"},
        Case{"empty_text", "", "!syntax error"},
        Case{"trailing_text", "{} x", "!syntax error"}));

// Here status and active are required and the rest is optional.
class BillingStatus : public ::testing::TestWithParam<Case> {};
TEST_P(BillingStatus, Reads) { check(k_billing_status, GetParam()); }
// Three fields are read under a camelCase or a snake_case key and always written in camelCase,
// while onboarding_variant stays as it is. Both spellings count as one field, so periodEnd
// together with period_end is a duplicate, reported under the written name. current_period_end
// does not stand in for periodEnd, which remains null. An empty status is a present value, and a
// null active is a type fault, not a missing field.
INSTANTIATE_TEST_SUITE_P(
    Billing, BillingStatus,
    ::testing::Values(
        Case{"minimal", R"({"status":"active","active":true})",
             R"({"status":"active","active":true,"periodEnd":null,"cancelAtPeriodEnd":null,"currentPeriodEnd":null,"onboarding_variant":null})"},
        Case{"snake_case_aliases", R"( {"period_end":"p","cancel_at_period_end":true,"status":"","active":false,"plan":"x"})",
             R"({"status":"","active":false,"periodEnd":"p","cancelAtPeriodEnd":true,"currentPeriodEnd":null,"onboarding_variant":null})"},
        Case{"current_period_only", R"({"status":"s","active":true,"current_period_end":"c"})",
             R"({"status":"s","active":true,"periodEnd":null,"cancelAtPeriodEnd":null,"currentPeriodEnd":"c","onboarding_variant":null})"},
        Case{"field_under_both_keys", R"({"status":"s","active":true,"periodEnd":"a","period_end":"b"})",
             "!duplicate field `periodEnd`"},
        Case{"missing_active", R"({"status":"s"})", "!missing field `active`"},
        Case{"null_active", R"({"status":"s","active":null})", "!invalid type: expected boolean, found null"}));

// No field is required here, so {} reads as refill switched off with zero amounts.
class AutoRefill : public ::testing::TestWithParam<Case> {};
TEST_P(AutoRefill, Reads) { check(k_auto_refill_status, GetParam()); }
// What counts for an integer is how the number is written, not its value: 1e3 is a whole number
// but is refused as a float. Negative amounts pass. Null is fine for last_refill_credits, which is
// optional, and a fault for threshold_credits, which has a default of 0.
INSTANTIATE_TEST_SUITE_P(
    Billing, AutoRefill,
    ::testing::Values(
        Case{"empty", "{}",
             R"({"enabled":false,"threshold_credits":0,"refill_credits":0,"monthly_limit_cents":0,"month_spent_cents":0,"remaining_cents":0,"has_payment_method":false,"is_org_admin":false,"last_refill_at":null,"last_refill_credits":null,"consecutive_failures":0})"},
        Case{"negative_and_null_optional", R"({"remaining_cents":-3,"last_refill_credits":null})",
             R"({"enabled":false,"threshold_credits":0,"refill_credits":0,"monthly_limit_cents":0,"month_spent_cents":0,"remaining_cents":-3,"has_payment_method":false,"is_org_admin":false,"last_refill_at":null,"last_refill_credits":null,"consecutive_failures":0})"},
        Case{"null_defaulted_integer", R"({"threshold_credits":null})", "!invalid type: expected integer, found null"},
        Case{"exponent", R"({"refill_credits":1e3})", "!invalid type: expected integer, found float"}));

// The code and the link are required; the counters default to 0.
class Referral : public ::testing::TestWithParam<Case> {};
TEST_P(Referral, Reads) { check(k_referral_status, GetParam()); }
// An absent referees list is written as null and an empty one as [], so the UI can tell the two
// apart. Within a referee only status is required; email and sub become null.
INSTANTIATE_TEST_SUITE_P(
    Billing, Referral,
    ::testing::Values(
        Case{"minimal", R"({"code":"c","link":"l"})",
             R"({"code":"c","link":"l","converted":0,"pending":0,"boostCredits":0,"referees":null})"},
        Case{"empty_referees", R"({"code":"c","link":"l","referees":[]})",
             R"({"code":"c","link":"l","converted":0,"pending":0,"boostCredits":0,"referees":[]})"},
        Case{"referee_status_only", R"({"code":"c","link":"l","referees":[{"status":"joined"}]})",
             R"({"code":"c","link":"l","converted":0,"pending":0,"boostCredits":0,"referees":[{"email":null,"sub":null,"status":"joined"}]})"},
        Case{"referee_without_status", R"({"code":"c","link":"l","referees":[{"email":"e"}]})",
             "!missing field `status`"},
        Case{"without_link", R"({"code":"c"})", "!missing field `link`"},
        Case{"referees_not_a_list", R"({"code":"c","link":"l","referees":{}})", "!invalid type: expected a list"}));

// The trial and referral records must be present, while plans, models and packs default to empty
// lists.
class Plans : public ::testing::TestWithParam<Case> {};
TEST_P(Plans, Reads) { check(k_plans, GetParam()); }
// Prices and rates are floats that accept an integer and are written back with a fraction, so 20
// becomes 20.0. The reverse is refused: monthlyCredits of 1000.0 is a fault even though nothing
// would be lost. An empty referral record is enough, as boostCredits defaults to 0, but a null one
// is not. Likewise features may be left out and becomes [], yet may not be null.
INSTANTIATE_TEST_SUITE_P(
    Billing, Plans,
    ::testing::Values(
        Case{"trial_and_referral_only", R"({"trial":{"credits":1,"days":2},"referral":{}})",
             R"({"plans":[],"models":[],"trial":{"credits":1,"days":2},"packs":[],"referral":{"boostCredits":0}})"},
        Case{"plan_defaults_and_float_price",
             R"({"plans":[{"id":"p","name":"P","priceUsd":20,"monthlyCredits":5,"hidden":true}],"models":[{"id":"m","displayName":"M","description":"d","ratesUsdPerMTok":{"input":1,"output":2.5}}],"trial":{"credits":1,"days":2},"packs":[{"id":"k","name":"K","credits":3,"priceUsd":4.5}],"referral":{"boostCredits":7}})",
             R"({"plans":[{"id":"p","name":"P","priceUsd":20.0,"annualPriceUsd":null,"monthlyCredits":5,"modelTier":null,"backups":null,"seats":null,"blurb":null,"features":[],"badge":null,"assistant":null,"creditsDisplay":null,"hidden":true}],"models":[{"id":"m","displayName":"M","description":"d","sortOrder":0,"ratesUsdPerMTok":{"input":1.0,"output":2.5}}],"trial":{"credits":1,"days":2},"packs":[{"id":"k","name":"K","credits":3,"priceUsd":4.5}],"referral":{"boostCredits":7}})"},
        Case{"no_trial", R"({"referral":{}})", "!missing field `trial`"},
        Case{"null_referral", R"({"trial":{"credits":1,"days":2},"referral":null})",
             "!invalid type: expected a record, found null at `referral`"},
        Case{"float_monthly_credits",
             R"({"plans":[{"id":"p","name":"P","priceUsd":1,"monthlyCredits":1000.0}],"trial":{"credits":1,"days":2},"referral":{}})",
             "!invalid type: expected integer, found float at `monthlyCredits`"},
        Case{"pack_without_price", R"({"packs":[{"id":"k","name":"K","credits":3}],"trial":{"credits":1,"days":2},"referral":{}})",
             "!missing field `priceUsd`"},
        Case{"null_features", R"({"plans":[{"id":"p","name":"P","priceUsd":1,"monthlyCredits":1,"features":null}],"trial":{"credits":1,"days":2},"referral":{}})",
             "!invalid type: expected a list, found null at `features`"}));

// Like the auto-refill record, this one can be read from {}.
class Credits : public ::testing::TestWithParam<Case> {};
TEST_P(Credits, Reads) { check(k_credits, GetParam()); }
// The optional pending_plan has a required field of its own: leaving the whole record out gives
// null, {"id":"pro"} fills in a null effective_at and a false assistant, and {} is a fault for the
// missing id. The balance may be negative but not fractional, and trial is a flag with a default,
// so null is refused.
INSTANTIATE_TEST_SUITE_P(
    Billing, Credits,
    ::testing::Values(
        Case{"empty", "{}",
             R"({"balance_credits":0,"granted_credits":0,"enforced":null,"plan_id":null,"model_tier":null,"period_end":null,"trial":false,"trial_ends_at":null,"invite_kind":null,"is_org_admin":null,"org_id":null,"assistant":null,"pending_plan":null})"},
        Case{"pending_plan_id_only", R"({"balance_credits":-4,"pending_plan":{"id":"pro"},"period_end":"soon"})",
             R"({"balance_credits":-4,"granted_credits":0,"enforced":null,"plan_id":null,"model_tier":null,"period_end":"soon","trial":false,"trial_ends_at":null,"invite_kind":null,"is_org_admin":null,"org_id":null,"assistant":null,"pending_plan":{"id":"pro","effective_at":null,"assistant":false}})"},
        Case{"empty_pending_plan", R"({"pending_plan":{}})", "!missing field `id`"},
        Case{"null_trial", R"({"trial":null})", "!invalid type: expected boolean, found null"},
        Case{"fractional_balance", R"({"balance_credits":12.5})", "!invalid type: expected integer, found float"},
        Case{"plan_id_twice", R"({"plan_id":"a","plan_id":"b"})", "!duplicate field `plan_id`"}));

// Reading a link checks only that url is a string: "x" passes here. The refusal of addresses that
// are not https, seen in the headless tests, is not part of this schema.
class Links : public ::testing::TestWithParam<Case> {};
TEST_P(Links, Reads) { check(k_link, GetParam()); }
// A bare array with one element is read as the url, by the same positional rule as the team
// record.
INSTANTIATE_TEST_SUITE_P(Billing, Links,
                         ::testing::Values(Case{"extra_key", R"({"url":"x","expires":5})", R"({"url":"x"})"},
                                           Case{"array_form", R"(["x"])", R"({"url":"x"})"},
                                           Case{"no_url", R"({"link":"x"})", "!missing field `url`"},
                                           Case{"number_url", R"({"url":5})", "!invalid type: expected string"},
                                           Case{"two_urls", R"({"url":"a","url":"b"})", "!duplicate field `url`"}));

// The one key is read as invite_link and written as link, so the names in the reply and in the
// UI's record differ.
TEST(BillingRecords, TeamInviteIsWrittenUnderTheUisKey) {
  auto read = json::read_record_text(R"({"invite_link":"l","token":"t","x":1})", k_team_invite);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(json::dump(*read), R"({"link":"l","token":"t"})");
  // Feeding the written form back in fails, because link is not accepted as an input key. The
  // fault nevertheless names link, as faults use the written name.
  auto without = json::read_record_text(R"({"link":"l","token":"t"})", k_team_invite);
  ASSERT_FALSE(without.has_value());
  EXPECT_TRUE(without.error().starts_with("missing field `link`")) << without.error();
}

// Lines and columns count from 1, so the expected positions can be checked by counting characters.
TEST(BillingRecords, FaultsNameTheirLineAndColumn) {
  // The member record ends on the second line, where its missing field is
  // reported; a bad value is reported where the value ends.
  auto missing = json::read_record_text("{\"members\":[\n{\"cognito_sub\":\"s\",\"role\":\"r\"}]}", k_team_view);
  ASSERT_FALSE(missing.has_value());
  // Column 30 of the second line is the closing brace of the member: only there is it certain that
  // email will not come.
  EXPECT_EQ(missing.error(), "missing field `email` at line 2 column 30");
  auto wrong = json::read_record_text(R"({"code":"c","link":7})", k_referral_status);
  ASSERT_FALSE(wrong.has_value());
  // Column 20 is the digit 7 itself, the last character of the value.
  EXPECT_EQ(wrong.error(), "invalid type: expected string, found number at `link` at line 1 column 20");
  auto twice = json::read_record_text(R"({"url":"a","url":"b"})", k_link);
  ASSERT_FALSE(twice.has_value());
  // Column 16 is the closing quote of the second "url" key. The duplicate is reported as soon as
  // the key is read, before its value.
  EXPECT_EQ(twice.error(), "duplicate field `url` at line 1 column 16");
}

}  // namespace
}  // namespace tallowmere::billing
