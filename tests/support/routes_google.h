// Google and the integration proxy, as the fake service serves them.
//
// On the integrations API (`api`):
//   POST /integrations/google/token             {"access_token":"g-<gen>-<n>","expires_in":3600}
//                                               (404 while not connected, 404 "unknown_account"
//                                               for an account that was not added)
//   POST /integrations/google/gmail-modify      {"ok":true,"modified":<ids or 1 for a thread>}
//   POST /integrations/linear/create-issue      {"ok":true,"issue":{"id","identifier","title","url"}}
// On Google's hosts (`google`; www.googleapis.com and gmail.googleapis.com
// mapped onto the service, its certificate naming them):
//   GET   /drive/v3/files/{id}                  the file's bytes, or with ?fields=parents its parents
//   POST  /drive/v3/files                       a folder from JSON metadata
//   PATCH /drive/v3/files/{id}                  rename, trash, or move (addParents/removeParents)
//   POST  /upload/drive/v3/files                a multipart/related upload (metadata, then content)
//   PATCH /upload/drive/v3/files/{id}           new content (uploadType=media)
//   POST  /calendar/v3/calendars/primary/events an event; a Meet link when conference data is asked for
//   GET   /gmail/v1/users/me/settings/sendAs    the send-as addresses set with set_send_as
// Google's routes accept only the tokens of the current generation (401
// otherwise). Every route needs a bearer token. Scripted replies
// (FakeService::enqueue) take precedence, so tests inject faults the usual
// way; the journal records every request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class FakeGoogle {
 public:
  struct DriveFile {
    std::string name;
    std::string mime_type;
    std::string bytes;
    std::vector<std::string> parents;
    bool trashed = false;
  };

  // `api` serves the integrations API's routes, `google` Google's (often
  // the same service). The routes keep `google_fake` alive.
  static void install(const std::shared_ptr<FakeGoogle>& google_fake, FakeService& api, FakeService& google);

  void connect(bool connected);
  // Accounts other than the primary one that the token route knows.
  void add_account(const std::string& key);
  // Invalidates every token issued so far.
  void revoke_tokens();
  int tokens_issued() const;

  void put_file(const std::string& id, std::string bytes, std::vector<std::string> parents = {"root"});
  std::optional<DriveFile> file(const std::string& id) const;
  void set_send_as(nlohmann::json send_as);

  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> gmail_changes() const;
  std::vector<nlohmann::json> linear_issues() const;

 private:
  Reply token(const RecordedRequest& r);
  Reply gmail_modify(const RecordedRequest& r);
  Reply linear_issue(const RecordedRequest& r);
  Reply drive_get(const RecordedRequest& r);
  Reply drive_create(const RecordedRequest& r);
  Reply drive_patch(const RecordedRequest& r);
  Reply drive_upload(const RecordedRequest& r);
  Reply drive_media(const RecordedRequest& r);
  Reply calendar_event(const RecordedRequest& r);
  Reply send_as(const RecordedRequest& r);

  bool token_ok(const RecordedRequest& r) const;  // with mutex_ held
  nlohmann::json file_json(const std::string& id, const DriveFile& f) const;
  std::string new_file_id();

  mutable std::mutex mutex_;
  bool connected_ = true;
  std::set<std::string> accounts_;
  int generation_ = 0;
  int issued_ = 0;
  int next_id_ = 1;
  std::map<std::string, DriveFile, std::less<>> files_;
  nlohmann::json send_as_ = nlohmann::json::array();
  std::vector<nlohmann::json> events_;
  std::vector<nlohmann::json> gmail_changes_;
  std::vector<nlohmann::json> linear_issues_;
};

void install_google_routes(RouteWorld& world);

}  // namespace tallowmere::test
