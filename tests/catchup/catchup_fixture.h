// The card fixture (a signed-in client on a virtual clock against the fake
// chat API) with the catch-up routes of the fake service installed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cards/cards_fixture.h"
#include "support/routes_catchup.h"

namespace tallowmere::test {

class CatchupFixture : public CardsFixture {
 protected:
  void SetUp() override {
    CardsFixture::SetUp();
    FakeCatchup::install(catchup, svc);
  }

  // "METHOD target" of every request so far.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::shared_ptr<FakeCatchup> catchup = std::make_shared<FakeCatchup>();
};

}  // namespace tallowmere::test
