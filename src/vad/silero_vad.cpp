/*
 * Decides whether a stretch of audio holds speech by running a neural model over it frame by
 * frame, and answers yes when it cannot judge. Building a detector loads nothing: ensure_loaded
 * starts a background thread that fetches the model, opens it and puts the session into the state
 * shared with the detector. Until that has succeeded, non-empty audio counts as speech.
 * session_mutex guards the session for loader and callers alike, while the ONNX Runtime library is
 * opened once per process, on first need.
 */
#include "vad/silero_vad.h"

#include <onnxruntime_c_api.h>

#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"
#include "util/on_demand.h"

namespace tallowmere::vad {
namespace {

constexpr std::string_view k_target = "vad";
constexpr std::int64_t k_rate = 16000;
// 256 floats, the product of the state_shape that run() gives its tensor; the two must change
// together.
constexpr std::size_t k_state_values = 2 * 1 * 128;

// ONNX Runtime is opened the first time speech needs it instead of at exec:
// binding its symbols cost every start of the program (and every launch
// that only hands a link to the running one) ~8 ms before main.
constexpr const char* k_ort_soname = "libonnxruntime.so.1";

struct OrtLibrary {
  const OrtApi* api = nullptr;
  std::string failure;
};

// `api` stays null when the library or its symbol cannot be had, and also when the opened runtime
// does not offer the API version these headers were built for.
OrtLibrary open_ort() {
  OrtLibrary ort;
  decltype(&::OrtGetApiBase) get_api_base = nullptr;
  auto [ok, failure] = on_demand::open_for_good(
      k_ort_soname, [&](void* library) { return on_demand::bind(library, "OrtGetApiBase", get_api_base); });
  if (!ok) {
    ort.failure = std::move(failure);
    return ort;
  }
  const OrtApiBase* base = get_api_base();
  ort.api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (ort.api == nullptr) ort.failure = fmt::format("no API of version {}", ORT_API_VERSION);
  return ort;
}

// The static local is initialised once even when threads race here, so a failed opening is
// remembered and not tried again. The result may be null: environment() checks it, and code that
// already holds a session can rely on it.
const OrtApi* ort() {
  static const OrtLibrary library = open_ort();
  static std::atomic<bool> reported{false};
  on_demand::report_unopened_once(reported, library.api != nullptr, "ONNX Runtime could not be opened; no voice detection",
                                  k_ort_soname, library.failure);
  return library.api;
}

// The text of a failed call, released.
std::string take_error(OrtStatus* status) {
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = ort()->GetErrorMessage(status);
  ort()->ReleaseStatus(status);
  return text;
}

// The process-wide environment, created on the first load.
std::expected<OrtEnv*, std::string> environment() {
  static std::mutex mutex;
  static OrtEnv* env = nullptr;
  std::lock_guard lock(mutex);
  if (env != nullptr) return env;
  if (ort() == nullptr) return std::unexpected("onnxruntime API unavailable");
  if (OrtStatus* s = ort()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "tallowmere", &env); s != nullptr) {
    // Left null so that a later call tries again; a created environment is kept for the rest of
    // the process.
    env = nullptr;
    return std::unexpected(take_error(s));
  }
  return env;
}

// Guards g_engine, so that two first callers cannot each build a detector.
std::mutex g_engine_mutex;
std::shared_ptr<SileroVad> g_engine;

}  // namespace

struct VadSession::Impl {
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  // Either pointer may still be null when open() gave up half way. A non-null one proves that
  // ort() was available.
  ~Impl() {
    if (session != nullptr) ort()->ReleaseSession(session);
    if (memory != nullptr) ort()->ReleaseMemoryInfo(memory);
  }
};

VadSession::~VadSession() = default;

std::expected<std::unique_ptr<VadSession>, std::string> VadSession::open(const std::filesystem::path& model) {
  auto env = environment();
  if (!env) return std::unexpected(env.error());
  // The constructor is private, out of reach of make_unique. From here on an early return destroys
  // the session object, which releases whatever it already holds.
  std::unique_ptr<VadSession> session(new VadSession());
  session->impl_ = std::make_unique<Impl>();
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* s = ort()->CreateSessionOptions(&options); s != nullptr) return std::unexpected(take_error(s));
  OrtStatus* s = ort()->CreateSession(*env, model.c_str(), options, &session->impl_->session);
  // Released before the result is looked at, so that success and failure both free the options.
  ort()->ReleaseSessionOptions(options);
  if (s != nullptr) {
    session->impl_->session = nullptr;
    return std::unexpected(take_error(s));
  }
  if (OrtStatus* m = ort()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &session->impl_->memory);
      m != nullptr) {
    return std::unexpected(take_error(m));
  }
  return session;
}

// The input tensors wrap the caller's memory without copying it, so `input`, `state` and `rate`
// must stay in place until Run has returned. Each exit after the first tensor call goes through
// release(), which skips the entries still null.
std::expected<float, std::string> VadSession::run(std::span<const float> input, std::vector<float>& state) {
  const OrtApi* api = ort();
  const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(input.size())};
  const std::array<std::int64_t, 3> state_shape{2, 1, 128};
  std::int64_t rate = k_rate;
  std::array<OrtValue*, 3> inputs{};
  std::array<OrtValue*, 2> outputs{};
  auto release = [&] {
    for (auto* v : inputs) {
      if (v != nullptr) api->ReleaseValue(v);
    }
    for (auto* v : outputs) {
      if (v != nullptr) api->ReleaseValue(v);
    }
  };
  auto fail = [&](OrtStatus* s) -> std::expected<float, std::string> {
    release();
    return std::unexpected(take_error(s));
  };
  // A state of the wrong size restarts from zeros. This has to come before the tensor is made,
  // because assign may move the buffer.
  if (state.size() != k_state_values) state.assign(k_state_values, 0.0f);
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(
          impl_->memory, const_cast<float*>(input.data()), input.size() * sizeof(float), input_shape.data(),
          input_shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]);
      s != nullptr) {
    return fail(s);
  }
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(impl_->memory, state.data(), state.size() * sizeof(float),
                                                         state_shape.data(), state_shape.size(),
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]);
      s != nullptr) {
    return fail(s);
  }
  // No shape and zero dimensions make this a scalar.
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(impl_->memory, &rate, sizeof(rate), nullptr, 0,
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2]);
      s != nullptr) {
    return fail(s);
  }
  static constexpr std::array<const char*, 3> k_inputs{"input", "state", "sr"};
  static constexpr std::array<const char*, 2> k_outputs{"output", "stateN"};
  // The output entries are null on entry, which tells the runtime to allocate them; release()
  // frees them afterwards.
  if (OrtStatus* s = api->Run(impl_->session, nullptr, k_inputs.data(), inputs.data(), inputs.size(),
                              k_outputs.data(), outputs.size(), outputs.data());
      s != nullptr) {
    return fail(s);
  }
  float* probability = nullptr;
  if (OrtStatus* s = api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&probability)); s != nullptr) {
    return fail(s);
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* s = api->GetTensorTypeAndShape(outputs[1], &info); s != nullptr) return fail(s);
  std::size_t count = 0;
  OrtStatus* cs = api->GetTensorShapeElementCount(info, &count);
  // Freed before `cs` is checked, so the failure path does not leak it.
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (cs != nullptr) return fail(cs);
  float* next = nullptr;
  if (OrtStatus* s = api->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&next)); s != nullptr) {
    return fail(s);
  }
  if (probability == nullptr || next == nullptr || count == 0) {
    release();
    return std::unexpected("model returned no output");
  }
  // `probability` and `next` point into the output tensors, so both results are copied out before
  // release().
  const float p = probability[0];
  state.assign(next, next + count);
  release();
  return p;
}

// The session is checked again after vad_load_lock is taken, so a caller that waited for another
// load uses its result instead of loading twice. session_mutex is held only for the checks and the
// hand-over; contains_speech is therefore not blocked during a download.
void load_vad_model(const std::shared_ptr<VadState>& state, std::stop_token stop) {
  {
    std::lock_guard lock(state->session_mutex);
    if (state->vad_session) {
      state->load_failed.store(false);
      return;
    }
  }
  std::unique_lock load(state->vad_load_lock);
  {
    std::lock_guard lock(state->session_mutex);
    if (state->vad_session) {
      state->load_failed.store(false);
      return;
    }
  }
  std::string error;
  auto options = state->download;
  // `options` is a copy, so the stop token belongs to this load alone and the shared settings stay
  // unchanged.
  options.stop = std::move(stop);
  if (auto downloaded = model_provisioning::download_model_file(state->vad_model_path, state->vad_model_url,
                                                               model_provisioning::k_vad_model_min_bytes, options);
      !downloaded) {
    error = downloaded.error().to_string();
  } else if (auto session = VadSession::open(state->vad_model_path); !session) {
    error = session.error();
  } else {
    {
      std::lock_guard lock(state->session_mutex);
      state->vad_session = std::move(*session);
    }
    load.unlock();
    state->load_failed.store(false);
    return;
  }
  load.unlock();
  log::error(k_target, "VAD_DISABLED: model load failed — speech gating is OFF (fail-open)", {{"error", error}});
  // While this is set, ensure_loaded starts no new load. A direct call to load_vad_model still
  // tries, and clears the flag once there is a session.
  state->load_failed.store(true);
}

void SileroVad::ensure_loaded() {
  {
    std::lock_guard lock(state_->session_mutex);
    if (state_->vad_session || state_->load_failed.load()) return;
  }
  // The thread gets its own reference to the state and never touches `this`. Calls made while a
  // load is still running are not filtered out here; vad_load_lock makes their loads take turns.
  auto state = state_;
  if (!loader_.spawn([state](std::stop_token stop) { load_vad_model(state, std::move(stop)); })) {
    log::warn(k_target, "vad loader thread could not be started");
  }
}

// Context and recurrent state start from zeros, so an answer does not depend on earlier calls.
// With 1000 samples there are two frames, at 0 and 512; the second holds 488 samples and 24 padded
// ones.
bool SileroVad::contains_speech(std::span<const float> samples) {
  if (samples.empty()) return false;
  {
    std::lock_guard lock(state_->session_mutex);
    if (!state_->vad_session) return true;
  }
  std::vector<float> model_state(k_state_values, 0.0f);
  std::vector<float> input(k_context_samples + k_frame_samples, 0.0f);  // context starts as zeros
  float running = 0.0f;
  for (std::size_t at = 0; at < samples.size(); at += k_frame_samples) {
    const std::size_t n = std::min(k_frame_samples, samples.size() - at);
    float* frame = input.data() + k_context_samples;
    for (std::size_t i = 0; i < n; ++i) {
      const float s = samples[at + i];
      frame[i] = std::isfinite(s) ? s : 0.0f;  // broken audio is heard as silence
    }
    // The loop condition guarantees n >= 1, so frame[n - 1] exists.
    for (std::size_t i = n; i < k_frame_samples; ++i) frame[i] = frame[n - 1];  // pad with the last sample
    float probability = 0.0f;
    {
      // Locked for one frame at a time, so is_settled and other callers can get in between frames.
      // Model runs on the shared session never overlap.
      std::lock_guard lock(state_->session_mutex);
      if (!state_->vad_session) return true;
      auto p = state_->vad_session->run(input, model_state);
      if (!p) return true;  // cannot judge: let the audio through
      probability = *p;
    }
    // The next frame's context: the last 64 samples of this one.
    std::copy(input.end() - k_context_samples, input.end(), input.begin());
    running = std::max(running, probability);
    if (running >= k_speech_threshold) return true;
  }
  return false;
}

// A failed load counts as settled too, so a caller waiting for the loader does not wait forever.
bool SileroVad::is_settled() {
  std::lock_guard lock(state_->session_mutex);
  return state_->vad_session != nullptr || state_->load_failed.load();
}

std::shared_ptr<SileroVad> make_silero_vad(const VadConfig& config) {
  auto state = std::make_shared<VadState>();
  // The path, address and download settings are read by the loader without a lock, so they are
  // filled in before the detector exists.
  state->vad_model_path = config.data_dir.empty()
                              ? std::filesystem::path(model_provisioning::k_vad_model_file)
                              : config.data_dir / model_provisioning::k_vad_model_file;
  state->vad_model_url = config.sources.vad_model_url();
  state->download = config.download;
  return std::make_shared<SileroVad>(std::move(state));
}

void release_vad_engine() {
  std::shared_ptr<SileroVad> engine;
  {
    std::lock_guard lock(g_engine_mutex);
    // Taken out under the lock but stopped outside it, because joining the loader may take a while
    // and would hold up vad_engine. Other holders keep the detector alive, and a later vad_engine
    // call builds a new one.
    engine = std::exchange(g_engine, nullptr);
  }
  if (engine) engine->stop_loading();
}

std::shared_ptr<SileroVad> vad_engine(const VadConfig& config) {
  std::lock_guard lock(g_engine_mutex);
  // `config` counts only when the detector is created; later calls get the existing one whatever
  // they pass.
  if (!g_engine) g_engine = make_silero_vad(config);
  return g_engine;
}

}  // namespace tallowmere::vad
