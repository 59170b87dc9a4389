/*
 * Serves byte strings from a map keyed by request path, with the range and etag answers that a
 * resuming download needs. Both ways of registering routes end in serve(), which copies the entry
 * under the mutex and builds the reply without holding it. In the development service the map is
 * filled once, from a folder, before the routes are added.
 */
#include "support/routes_models.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace tallowmere::test {

std::string ModelRepository::sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  // Only the `len` bytes written count: 32 for SHA-256, giving 64 hex digits.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void ModelRepository::install(FakeService& service) {
  // Captures `this` without ownership, so the repository must outlive the service's use of this
  // route.
  service.on("GET", "/*", [this](const RecordedRequest& r) { return serve(r); });
}

void ModelRepository::add(std::string path, std::string bytes) {
  File file;
  // Hashed before the bytes are moved away below. The quotes are part of the value.
  file.etag = "\"" + sha256_hex(bytes) + "\"";
  file.bytes = std::move(bytes);
  add(std::move(path), std::move(file));
}

void ModelRepository::add(std::string path, File file) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = std::move(file);
}

std::size_t ModelRepository::size() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

Reply ModelRepository::serve(const RecordedRequest& request) {
  File file;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(request.path);
    if (it == files_.end()) return Reply::text(404, "Entry not found");
    file = it->second;
  }
  const std::uint64_t size = file.bytes.size();
  std::optional<std::uint64_t> from;
  // Only the open form "bytes=N-" sets `from`; "bytes=0-99" leaves it empty.
  if (auto range = request.header("range"); range && range->starts_with("bytes=") && range->ends_with("-")) {
    from = std::strtoull(range->c_str() + 6, nullptr, 10);
  }
  Reply reply;
  if (from && !file.ignore_range) {
    if (*from >= size) {
      reply = Reply::text(416, "");
      reply.with_header("Content-Range", fmt::format("bytes */{}", size));
    } else {
      // Streamed, so that the server library leaves the range to us.
      reply = Reply::stream({Chunk{file.bytes.substr(*from)}}, "application/octet-stream");
      reply.status = 206;
      // For 1000 bytes and "bytes=100-" this is "bytes 100-999/1000". Here `from` is below `size`,
      // so size - 1 cannot wrap; an empty file takes the 416 branch instead.
      reply.with_header("Content-Range", fmt::format("bytes {}-{}/{}", *from, size - 1, size));
    }
  } else if (from) {
    reply = Reply::stream({Chunk{file.bytes}}, "application/octet-stream");
  } else {
    reply = Reply::text(200, file.bytes, "application/octet-stream");
  }
  if (file.etag) reply.with_header("x-linked-etag", *file.etag);
  return reply;
}

void install_model_routes(RouteWorld& world) {
  const char* folder = std::getenv("TALLOWMERE_DEV_MODELS");
  if (!world.development || folder == nullptr || folder[0] == '\0') return;
  auto repository = std::make_shared<ModelRepository>();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes, and so the hash, unchanged on platforms that translate line
    // endings.
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name = entry.path().filename().string();
    if (name == "silero_vad.onnx") {
      repository->add("/onnx-community/silero-vad/resolve/e71cae966052b992a7eca6b17738916ce0eca4ec/onnx/model.onnx",
                      std::move(bytes));
    } else {
      repository->add("/ggerganov/whisper.cpp/resolve/main/" + name, std::move(bytes));
    }
  }
  // The handlers keep the repository alive.
  for (const char* prefix : {"/ggerganov/*", "/onnx-community/*"}) {
    world.service->on("GET", prefix, [repository](const RecordedRequest& r) { return repository->serve(r); });
  }
}

}  // namespace tallowmere::test
