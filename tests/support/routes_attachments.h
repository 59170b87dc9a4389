// The chat API's file store, Google's Drive files and the integrations
// token, and project routing, as the fake service serves them.
//
// FakeFileStore keeps attachments in memory:
//   POST /chat/files/upload-url          {"upload_url","file_id","s3_key","required_headers","expires_in"}
//   PUT  /objects/{id}                   the presigned upload (needs the encryption header)
//   POST /chat/files/{id}/finalize       {"ok":true} once the object's SHA-256 matches
//   POST /chat/files/{id}/download-url   {"url","mime_type","size_bytes","filename","expires_in"}
//   GET  /objects/{id}                   the presigned download
// (Drive files and the integrations token: FakeGoogle, routes_google.h.)
// install_route_project serves POST /v1/route-project with a scripted
// reply. Bearer tokens are required; scripted replies (FakeService::enqueue)
// take precedence, so tests inject faults the usual way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class FakeFileStore {
 public:
  struct Object {
    std::string mime_type;
    std::string bytes;
    std::optional<std::string> filename;
    bool finalized = false;
  };

  void install(FakeService& service);
  // The same, with the store kept alive by the routes themselves.
  static void install_shared(std::shared_ptr<FakeFileStore> store, FakeService& service);

  // What the next upload-url reply says (each default: generated).
  void next_file_id(std::string id);
  void set_required_headers(nlohmann::json headers);  // null: none sent
  // Puts a finalized object, as if another device had uploaded it.
  void put_object(const std::string& id, Object object);
  std::optional<Object> object(const std::string& id) const;

  // The route bodies.
  Reply upload_url(const RecordedRequest& request);
  Reply put(const RecordedRequest& request);
  Reply finalize(const RecordedRequest& request);
  Reply download_url(const RecordedRequest& request);
  Reply get(const RecordedRequest& request);

 private:
  mutable std::mutex mutex_;
  FakeService* service_ = nullptr;
  std::map<std::string, Object, std::less<>> objects_;
  std::optional<std::string> next_id_;
  nlohmann::json required_headers_ = {{"x-amz-server-side-encryption-context", "ctx-1"}};
  int issued_ = 0;
};

void install_route_project(FakeService& service, nlohmann::json reply);
void install_attachment_routes(RouteWorld& world);

}  // namespace tallowmere::test
