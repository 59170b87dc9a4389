// Browser hand-offs on the user's assistant host, as the fake serves them
// (an HTTPS service, like the assistant host of chat streams):
//   GET  /v1/browser-handoff/{id}/check   {"pending":true,"kind":…}
//   GET  /v1/browser-handoff/{id}         {"id","kind","site","state","lastSeq","inputs"}
//   GET  /v1/browser-handoff/{id}/frame?since=N&wait=MS
//        the first frame with a sequence number above N (image/jpeg, with
//        the x-handoff-seq/-url/-width/-height headers), held up to MS
//        (at most 3000) until one comes; 204 when none came
//   POST /v1/browser-handoff/{id}/input   {"events":[…]} -> {"ok":true,"accepted":n}
//        and "blocked":"password_field" while the page's focus is a
//        password field
//   POST /v1/browser-handoff/{id}/end     {"ok":true}
// A hand-off that was never opened or has ended answers 404. And on the
// chat API:
//   POST /chat/approvals/money-action     {"host","label"[,…]} -> {"ok":true,"token":"appr-…"}
// Every route needs a bearer token. Scripted replies (FakeService::enqueue)
// take precedence; the journal records every request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class FakeHandoffHost {
 public:
  struct Frame {
    std::uint64_t seq = 0;
    std::string bytes;
    std::string url;  // sent percent-encoded as x-handoff-url when not empty
    int width = 1366;
    int height = 768;
  };

  ~FakeHandoffHost();

  // The hand-off routes on `host` and the approval route on `api` (which
  // may be the same service).
  static void install(const std::shared_ptr<FakeHandoffHost>& fake, FakeService& api, FakeService& host);

  void open(const std::string& id, std::string kind = "login", std::string site = "shop.example");
  // Frames come in the order pushed; a waiting poll takes the new one.
  void push_frame(const std::string& id, Frame frame);
  // The hand-off is over: waiting polls and every later request get 404.
  void end(const std::string& id);
  void set_password_focus(const std::string& id, bool focused);
  bool ended(const std::string& id) const;
  // Every input event received, in order.
  std::vector<nlohmann::json> inputs(const std::string& id) const;
  // The bodies of the approval requests, and the tokens minted for them.
  std::vector<nlohmann::json> approvals() const;
  std::vector<std::string> minted() const;
  // Wakes every waiting poll for good (the service is stopping).
  void shut_down();

  // A small JPEG-looking body: the start-of-image and JFIF markers, `tag`
  // and `size` bytes in all, ending with the end-of-image marker.
  static std::string jpeg_like(std::string_view tag, std::size_t size = 64);

 private:
  struct Handoff {
    std::string kind;
    std::string site;
    bool ended = false;
    bool password_focus = false;
    std::vector<Frame> frames;
    std::vector<nlohmann::json> inputs;
  };
  Reply frame(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_down_ = false;
  std::map<std::string, Handoff> handoffs_;
  std::vector<nlohmann::json> approvals_;
  std::vector<std::string> minted_;
};

void install_handoff_routes(RouteWorld& world);

}  // namespace tallowmere::test
