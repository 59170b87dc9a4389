// The fake public model repository: serves model files by path with the
// repository's habits (ranged GETs answered 206 with Content-Range, 416
// past the end, the file's SHA-256 in "x-linked-etag").
//
//   ModelRepository repo;
//   repo.install(service);
//   repo.add("/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin", bytes);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class ModelRepository {
 public:
  struct File {
    std::string bytes;
    // The "x-linked-etag" value; the quoted SHA-256 of the bytes by default,
    // none when empty.
    std::optional<std::string> etag;
    // Answer ranged requests with the whole file (200), as some mirrors do.
    bool ignore_range = false;
  };

  void install(FakeService& service);
  void add(std::string path, std::string bytes);
  void add(std::string path, File file);
  std::size_t size() const;

  static std::string sha256_hex(const std::string& bytes);
  // The answer to one request (404 for an unknown path).
  Reply serve(const RecordedRequest& request);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, File, std::less<>> files_;
};

// The route family: in the development service, the files of the folder
// named by TALLOWMERE_DEV_MODELS (if set) under the paths the program asks
// for ("/ggerganov/whisper.cpp/resolve/main/<name>", the voice-activity
// model's pinned path for "silero_vad.onnx").
void install_model_routes(RouteWorld& world);

}  // namespace tallowmere::test
