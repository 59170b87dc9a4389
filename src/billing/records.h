// The records of the billing API: what each reply holds, what a missing key
// means, and the order in which the UI receives the fields.
#pragma once

#include "util/json_record.h"

namespace tallowmere::billing {

extern const json::RecordSchema k_team_view;
extern const json::RecordSchema k_team_invite;   // "invite_link" is written as "link"
extern const json::RecordSchema k_join_response;
extern const json::RecordSchema k_link;          // checkout, portal and credit-pack replies
extern const json::RecordSchema k_billing_status;
extern const json::RecordSchema k_auto_refill_status;
extern const json::RecordSchema k_referral_status;
extern const json::RecordSchema k_friend_invite;
extern const json::RecordSchema k_plans;
extern const json::RecordSchema k_credits;

}  // namespace tallowmere::billing
