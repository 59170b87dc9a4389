// The dictation's three calls on the chat API base: the clean-up
// ("/chat/dictation") answers the transcript trimmed, with its first letter
// capitalised and a full stop, as a message to an unknown kind of
// application; the correction ("/chat/dictation/correction") is taken with
// 204; the tip ("/chat/dictation-upsell") is empty. A bearer is required
// (else 401). Tests script allowance refusals, slow and broken replies with
// FakeService::enqueue.
#pragma once

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

void install_dictation_routes(FakeService& service);
void install_dictation_routes(RouteWorld& world);

}  // namespace tallowmere::test
