/*
 * Keeps uploaded files in memory and serves the steps of a presigned upload and download. A client
 * asks for an upload URL, which creates the entry, puts the bytes there, and finalizes with their
 * digest; only then do the download URL and the object itself become available. The "/chat/files"
 * routes want a bearer, while the "/objects" routes do without one, as presigned URLs do. One
 * mutex guards the entries and the settings that tests change.
 */
#include "support/routes_attachments.h"

#include <memory>
#include <utility>

#include "util/crypto.h"
#include "util/url.h"

namespace tallowmere::test {
namespace {

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }

// An id as one path segment of a presigned URL ("." and ".." escaped too,
// so that the client cannot fold them away).
std::string object_path(const std::string& id) {
  if (id == ".") return "/objects/%2E";
  if (id == "..") return "/objects/%2E%2E";
  return "/objects/" + percent_encode_segment(id);
}

}  // namespace

void FakeFileStore::install(FakeService& service) {
  // The empty deleter makes this pointer non-owning: the store belongs to the caller and must live
  // as long as the service may call its routes.
  install_shared(std::shared_ptr<FakeFileStore>(this, [](FakeFileStore*) {}), service);
}

void FakeFileStore::install_shared(std::shared_ptr<FakeFileStore> store, FakeService& service) {
  // Set before any route is registered, since the URLs handed out are built from the service's
  // base URL.
  store->service_ = &service;
  service.on("POST", "/chat/files/upload-url", [store](const RecordedRequest& r) { return store->upload_url(r); });
  service.on("PUT", "/objects/{id}", [store](const RecordedRequest& r) { return store->put(r); });
  service.on("POST", "/chat/files/{id}/finalize", [store](const RecordedRequest& r) { return store->finalize(r); });
  service.on("POST", "/chat/files/{id}/download-url",
             [store](const RecordedRequest& r) { return store->download_url(r); });
  service.on("GET", "/objects/{id}", [store](const RecordedRequest& r) { return store->get(r); });
}

void FakeFileStore::next_file_id(std::string id) {
  std::lock_guard lock(mutex_);
  // Used for one upload only; later uploads get numbered ids again.
  next_id_ = std::move(id);
}

void FakeFileStore::set_required_headers(nlohmann::json headers) {
  std::lock_guard lock(mutex_);
  // Only announced in later upload-url replies; put() does not compare an upload with this list.
  required_headers_ = std::move(headers);
}

void FakeFileStore::put_object(const std::string& id, Object object) {
  std::lock_guard lock(mutex_);
  // Stored as given, replacing any entry with this id. It can be downloaded only if the test has
  // set its finalized flag.
  objects_[id] = std::move(object);
}

std::optional<FakeFileStore::Object> FakeFileStore::object(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = objects_.find(id);
  if (found == objects_.end()) return std::nullopt;
  return found->second;
}

Reply FakeFileStore::upload_url(const RecordedRequest& r) {
  if (!r.bearer()) return unauthorized();
  auto body = r.json();
  // The size must be present, but its value is neither stored nor compared with the bytes that
  // arrive.
  if (!body.is_object() || !body.contains("mime_type") || !body.contains("size_bytes")) {
    return Reply::json(400, {{"error", "bad request"}});
  }
  std::lock_guard lock(mutex_);
  // The exchange uses up the chosen id. Such an upload does not advance issued_, so the numbered
  // ids before and after it stay consecutive.
  const std::string id = next_id_ ? *std::exchange(next_id_, std::nullopt) : "file-" + std::to_string(++issued_);
  Object pending;
  pending.mime_type = body["mime_type"].get<std::string>();
  // A missing filename reads as null here, so the entry is left without one and the download reply
  // says null.
  if (body["filename"].is_string()) pending.filename = body["filename"].get<std::string>();
  objects_[id] = std::move(pending);
  nlohmann::json reply = {{"upload_url", service_->base_url() + object_path(id)},
                          {"file_id", id},
                          {"s3_key", "uploads/" + id},
                          {"required_headers", required_headers_},
                          {"expires_in", 900}};
  return Reply::json(200, reply);
}

Reply FakeFileStore::put(const RecordedRequest& r) {
  // Stands in for the storage's own check: an upload that leaves out this header is refused before
  // anything is stored.
  if (r.header("x-amz-server-side-encryption") != "aws:kms") return Reply::text(403, "encryption header missing");
  std::lock_guard lock(mutex_);
  // An upload needs an entry first, made by upload_url() or put_object().
  auto found = objects_.find(*r.path_param("id"));
  if (found == objects_.end()) return Reply::text(404, "no such upload");
  found->second.bytes = r.body;
  return Reply::empty(200);
}

Reply FakeFileStore::finalize(const RecordedRequest& r) {
  if (!r.bearer()) return unauthorized();
  std::lock_guard lock(mutex_);
  auto found = objects_.find(*r.path_param("id"));
  if (found == objects_.end()) return Reply::json(404, {{"error", "unknown file"}});
  const auto body = r.json();
  // Computed from the bytes that were received, so a damaged or cut-off upload gives another
  // digest. The 409 leaves the entry as it was, and the client can put the bytes again and retry.
  const std::string digest = to_hex(sha256(std::string_view(found->second.bytes)));
  if (!body.is_object() || body.value("sha256", "") != digest) return Reply::json(409, {{"error", "digest mismatch"}});
  found->second.finalized = true;
  return Reply::json(200, {{"ok", true}});
}

Reply FakeFileStore::download_url(const RecordedRequest& r) {
  if (!r.bearer()) return unauthorized();
  std::lock_guard lock(mutex_);
  const std::string id = *r.path_param("id");
  auto found = objects_.find(id);
  // A file not yet finalized looks the same to the client as one that does not exist.
  if (found == objects_.end() || !found->second.finalized) return Reply::json(404, {{"error", "unknown file"}});
  nlohmann::json reply = {{"url", service_->base_url() + object_path(id)},
                          {"mime_type", found->second.mime_type},
                          {"size_bytes", found->second.bytes.size()},
                          {"filename", found->second.filename ? nlohmann::json(*found->second.filename) : nullptr},
                          {"expires_in", 300}};
  return Reply::json(200, reply);
}

Reply FakeFileStore::get(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  auto found = objects_.find(*r.path_param("id"));
  if (found == objects_.end() || !found->second.finalized) return Reply::text(404, "no such object");
  // The type is the same for every object; the recorded one is given only in the download-url
  // reply.
  return Reply::text(200, found->second.bytes, "application/octet-stream");
}

void install_route_project(FakeService& service, nlohmann::json reply) {
  // The reply is captured by value, so every request gets the same answer whatever it asks.
  service.on("POST", "/v1/route-project", [reply](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    return Reply::json(200, reply);
  });
}

void install_attachment_routes(RouteWorld& world) {
  // Nothing here keeps the store; the route handlers' copies of the pointer keep it alive.
  FakeFileStore::install_shared(std::make_shared<FakeFileStore>(), *world.service);
  install_route_project(*world.service, {{"suggested_project_id", nullptr}, {"confidence", 0}, {"reason", ""}});
}

}  // namespace tallowmere::test
