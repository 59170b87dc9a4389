// The drafts fixture (a signed-in client on a virtual clock against the fake
// chat API and "v1/send") with the catch-up routes, and a short way to file
// catch-up cards.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "catchup/payload.h"
#include "drafts/drafts_fixture.h"
#include "support/routes_catchup.h"

namespace tallowmere::test {

class CatchupCardFixture : public DraftsFixture {
 protected:
  void SetUp() override {
    DraftsFixture::SetUp();
    FakeCatchup::install(catchup, svc);
  }

  // Files a catch-up card whose payload is `payload` (a JSON value written
  // compactly, or a text as it stands).
  void put_catchup_card(const std::string& id, const nlohmann::json& payload) {
    put_card(std::string(catchup::k_catchup_thread), id, "catchupDraft",
             payload.is_string() ? payload.get<std::string>() : payload.dump());
  }
  nlohmann::json stored_payload(const std::string& id) const {
    auto card = stored(std::string(catchup::k_catchup_thread), id);
    return card.is_object() && card["payload_json"].is_string() ? nlohmann::json::parse(card["payload_json"].get<std::string>())
                                                                 : nlohmann::json(nullptr);
  }
  std::size_t requests_to(std::string_view method, std::string_view path) const {
    return svc.requests(method, path).size();
  }

  std::shared_ptr<FakeCatchup> catchup = std::make_shared<FakeCatchup>();
};

}  // namespace tallowmere::test
