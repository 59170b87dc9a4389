/*
 * Accepts confirmed sends and records them for the test to read. Validation stops at the first
 * failure and comes before the lock, so a refused request leaves no entry and uses up no message
 * number.
 */
#include "support/routes_send.h"

#include <fmt/format.h>

namespace tallowmere::test {
namespace {

using nlohmann::json;

Reply refuse(std::string what) { return Reply::json(400, {{"error", std::move(what)}}); }

bool is_conversation_id(const std::string& id) {
  return !id.empty() && (id.front() == 'C' || id.front() == 'G' || id.front() == 'D');
}

}  // namespace

void FakeSendApi::install(FakeService& service) {
  service.on("POST", "/v1/send", [this](const RecordedRequest& r) { return serve(r); });
}

Reply FakeSendApi::serve(const RecordedRequest& r) {
  if (!r.bearer()) return Reply::json(401, {{"error", "unauthorized"}});
  const json body = r.json();
  if (!body.is_object()) return refuse("the body must be a JSON object");
  const auto provider = body.find("provider");
  if (provider == body.end() || !provider->is_string()) return refuse("provider is required");
  const auto target = body.find("target");
  if (target == body.end() || !target->is_object() || !target->contains("id") || !(*target)["id"].is_string()) {
    return refuse("target.id is required");
  }
  if (!body.contains("draft") || !body["draft"].is_string()) return refuse("draft is required");
  if (body.value("user_confirmed", false) != true) return refuse("the user has not confirmed this send");

  std::lock_guard lock(mutex_);
  // Copied, not moved: `provider` and `target` are iterators into `body` and are still read below.
  sent_.push_back(body);
  // Taken after the append, so numbering starts at 1; all providers share the count.
  const std::size_t n = sent_.size();
  const std::string id = (*target)["id"].get<std::string>();
  // A first send to "U1" gives message_id "1765000000.000001" and delivered_to "DU1", while "C1"
  // is kept as it is.
  if (*provider == "slack") {
    return Reply::json(200, {{"message_id", fmt::format("1765000000.{:06}", n)},
                             {"delivered_to", is_conversation_id(id) ? id : "D" + id}});
  }
  // Other providers report target.email, or the id when there is none.
  const std::string email = target->value("email", id);
  return Reply::json(200, {{"message_id", fmt::format("{}-msg-{}", provider->get<std::string>(), n)},
                           {"delivered_to", email}});
}

std::vector<json> FakeSendApi::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void install_send_routes(RouteWorld& world) {
  auto api = std::make_shared<FakeSendApi>();
  // Registered directly because the handler in install() holds only `this`; the captured
  // shared_ptr keeps the fake alive after this function returns.
  world.service->on("POST", "/v1/send", [api](const RecordedRequest& r) { return api->serve(r); });
}

}  // namespace tallowmere::test
