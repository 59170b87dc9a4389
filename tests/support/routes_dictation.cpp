/*
 * Answers the dictation calls from the request alone, with no state kept between them. Only the
 * clean-up reads its body; the other two just check for a bearer.
 */
#include "support/routes_dictation.h"

#include <cctype>

namespace tallowmere::test {
namespace {

using nlohmann::json;

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }

// " send it now " becomes "Send it now.", while "ready?" becomes "Ready?" and keeps its own mark.
std::string tidy(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Blank text leaves here, so the first and last characters used below exist; the route then
  // reports it as filler only.
  if (first == std::string::npos) return "";
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (text.back() != '.' && text.back() != '?' && text.back() != '!') text += '.';
  return text;
}

}  // namespace

void install_dictation_routes(FakeService& svc) {
  svc.on("POST", "/chat/dictation", [](const RecordedRequest& request) {
    if (!request.bearer()) return unauthorized();
    // With exceptions off, malformed JSON gives a discarded value, which is no object and so ends
    // in the 400.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("transcript") || !body["transcript"].is_string()) {
      return Reply::json(400, {{"error", "transcript required"}});
    }
    const std::string cleaned = tidy(body["transcript"].get<std::string>());
    return Reply::json(200, {{"text", cleaned}, {"filler_only", cleaned.empty()}, {"app_kind", "other"}});
  });
  svc.on("POST", "/chat/dictation/correction", [](const RecordedRequest& request) {
    return request.bearer() ? Reply::empty(204) : unauthorized();
  });
  svc.on("POST", "/chat/dictation-upsell", [](const RecordedRequest& request) {
    return request.bearer() ? Reply::json(200, {{"tip", ""}}) : unauthorized();
  });
}

void install_dictation_routes(RouteWorld& world) { install_dictation_routes(*world.service); }

}  // namespace tallowmere::test
