// Speech model files: where they come from, when a file on disk is
// accepted, the plain download (base transcription model, voice-activity
// model) and one pass of the resumable, verified download (high-accuracy
// model).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

namespace tallowmere::model_provisioning {

inline constexpr std::string_view k_base_model_file = "ggml-base.en.bin";
inline constexpr std::string_view k_high_accuracy_model_file = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr std::string_view k_vad_model_file = "silero_vad.onnx";
inline constexpr std::uint64_t k_base_model_min_bytes = 10485760;          // 10 MiB
inline constexpr std::uint64_t k_high_accuracy_min_bytes = 419430400;      // 400 MiB
inline constexpr std::uint64_t k_vad_model_min_bytes = 1048576;            // 1 MiB

// The public model repository. Its host is a setting: the environment
// variable TALLOWMERE_MODEL_HOST (scheme, host and optional port, no
// trailing "/") replaces the default, so tests and offline installs can
// point it at their own server.
inline constexpr std::string_view k_default_model_host = "https://huggingface.co";
inline constexpr const char* k_model_host_variable = "TALLOWMERE_MODEL_HOST";

struct ModelSources {
  std::string host{k_default_model_host};
  std::string base_model_url() const;
  std::string high_accuracy_url() const;
  std::string vad_model_url() const;
};
ModelSources model_sources_from_environment();

// A download failure: a fixed context text (the user-facing part) and the
// underlying error, when there is one.
struct DownloadError {
  std::string context;
  std::string cause;
  // "context: cause", or the context alone.
  std::string to_string() const;
};

struct DownloadOptions {
  // An extra certificate authority to trust (tests with HTTPS).
  std::optional<std::filesystem::path> ca_file;
  // Ends a transfer early (as a failure) once stop is requested: the owner
  // of a download is going away.
  std::stop_token stop;
};

// True when the path names a regular file (not a folder) of at least
// `size` bytes; false when it cannot be examined.
bool file_at_least(const std::filesystem::path& path, std::uint64_t size);

// Makes sure the model file exists with at least `min_bytes`, downloading it
// into "<name>.<32 hex>.part" and publishing it by rename when it does not.
// A download shorter than the minimum (a truncated transfer, an error page)
// is discarded. No failure leaves the temporary file behind.
std::expected<void, DownloadError> download_model_file(const std::filesystem::path& path, std::string_view url,
                                                       std::uint64_t min_bytes, const DownloadOptions& options = {});

// "<model>.resume": the partial file of the resumable download.
std::filesystem::path partial_download_path(const std::filesystem::path& model);

// SHA-256 of a file as 64 lowercase hex digits, read in 1 MiB pieces.
std::expected<std::string, DownloadError> file_sha256(const std::filesystem::path& path);

// "sha" when it is plain visible ASCII that, with double quotes stripped
// from both ends and lower-cased, is exactly 64 hex digits.
std::optional<std::string> digest_from_etag(std::string_view value);

// One pass of the resumable download of a large model: resumes the partial
// with a Range request (200 restarts it, 206 appends, 416 with a complete
// partial counts as done), checks the declared size, verifies the SHA-256
// (`pinned_sha256` when given, else the server's "x-linked-etag") and
// publishes the file by rename. The partial survives every failure except
// an overshoot and a digest mismatch.
std::expected<void, DownloadError> resumable_download_pass(const std::filesystem::path& path, std::string_view url,
                                                           std::uint64_t min_bytes,
                                                           const std::optional<std::string>& pinned_sha256,
                                                           const DownloadOptions& options = {});

}  // namespace tallowmere::model_provisioning
