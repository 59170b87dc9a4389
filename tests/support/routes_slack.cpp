/*
 * Answers the two Slack tool routes from scripted JSON held in two maps, one keyed by channel and
 * thread timestamp, the other by account. Both handlers share one object and go through serve(),
 * told apart by a flag. Tests change the script through the setters while requests are being
 * served, so a mutex guards the maps and the hook. A lookup with nothing scripted gives an empty
 * result with status 200, not an error.
 */
#include "support/routes_slack.h"

namespace tallowmere::test {

using nlohmann::json;

std::shared_ptr<FakeSlackTools> FakeSlackTools::install(FakeService& svc) {
  auto tools = std::make_shared<FakeSlackTools>();
  // The handlers capture the shared_ptr by value, so the object outlives a caller that drops the
  // returned pointer, as install_slack_routes does.
  svc.on("POST", "/v1/tools/slack_get_thread",
         [tools](const RecordedRequest& request) { return tools->serve(request, false); });
  svc.on("POST", "/v1/tools/slack_search",
         [tools](const RecordedRequest& request) { return tools->serve(request, true); });
  return tools;
}

void FakeSlackTools::set_thread(const std::string& channel, const std::string& thread_ts, json page) {
  std::lock_guard lock(mutex_);
  threads_[{channel, thread_ts}] = std::move(page);
}

void FakeSlackTools::set_search(const std::string& account, json reply) {
  std::lock_guard lock(mutex_);
  searches_[account] = std::move(reply);
}

void FakeSlackTools::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

json FakeSlackTools::thread_page(json messages, const std::string& source) {
  return {{"messages", std::move(messages)}, {"has_more", false}, {"source", source}};
}

json FakeSlackTools::message(const std::string& ts, const std::string& text) {
  return {{"ts", ts}, {"user", "U1"}, {"text", text}};
}

json FakeSlackTools::search_reply(json hits, const std::string& source) {
  return {{"hits", std::move(hits)}, {"source", source}};
}

json FakeSlackTools::hit(const std::string& channel, const std::string& ts, const std::string& text) {
  return {{"channel_id", channel}, {"ts", ts}, {"text", text}, {"last_from_me", false}};
}

Reply FakeSlackTools::serve(const RecordedRequest& request, bool search) {
  if (!request.bearer()) return Reply::json(401, {{"error", "unauthorized"}});
  const json body = request.json();
  if (!body.is_object()) return Reply::json(400, {{"error", "expected an object"}});
  // Copied under the lock but run outside it: the hook may call the setters, which take the same
  // non-recursive mutex. What it scripts already counts for this request, since the lookup comes
  // later.
  std::function<void(const RecordedRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(request);
  // A missing or non-string account becomes "", the key set_search uses for no account.
  const std::string account = body.contains("account") && body["account"].is_string() ? body["account"].get<std::string>() : "";
  std::lock_guard lock(mutex_);
  if (search) {
    if (body.value("mode", "") != "unreplied_dms") return Reply::json(400, {{"error", "unknown mode"}});
    auto it = searches_.find(account);
    return Reply::json(200, it != searches_.end() ? it->second : search_reply(json::array()));
  }
  if (!body.contains("channel") || !body["channel"].is_string() || !body.contains("thread_ts") ||
      !body["thread_ts"].is_string()) {
    return Reply::json(400, {{"error", "channel and thread_ts are required"}});
  }
  // The body's "limit" plays no part: the scripted page goes out whole.
  auto it = threads_.find({body["channel"].get<std::string>(), body["thread_ts"].get<std::string>()});
  return Reply::json(200, it != threads_.end() ? it->second : thread_page(json::array()));
}

void install_slack_routes(RouteWorld& world) { FakeSlackTools::install(*world.service); }

}  // namespace tallowmere::test
