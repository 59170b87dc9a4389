// The one application state: created once by the setup step, registered
// with the shell, and reached by every command and background task.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/audio.h"
#include "platform/ble_central.h"
#include "platform/contacts.h"
#include "platform/hotkey.h"
#include "platform/microphone.h"
#include "platform/overlay.h"
#include "platform/text.h"
#include "reminders/scheduler.h"
#include "wearable/link.h"

namespace tallowmere::platform {
class SecretBackend;
}
namespace tallowmere::reminders {
class Reminders;
}
namespace tallowmere::backend {
class BackendClient;
class LoginWaiter;  // the sending side of a parked sign-in
}

namespace tallowmere::app {

class VoiceSession;  // one hero turn or dictation

// The slot of the voice turn that is running, if any. One holder at a time;
// waiters queue on the lock. Worker threads and the hotkey dispatch thread
// take it blocking; the main thread should not.
class VoiceTurnSlot {
 public:
  class Guard {
   public:
    std::shared_ptr<VoiceSession>& session() { return slot_->session_; }
    bool empty() const { return slot_->session_ == nullptr; }

   private:
    friend class VoiceTurnSlot;
    Guard(VoiceTurnSlot& slot, std::unique_lock<std::mutex> lock) : slot_(&slot), lock_(std::move(lock)) {}
    VoiceTurnSlot* slot_;
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(lock));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<VoiceSession> session_;
};

// At most one parked sign-in waiter.
class PendingLoginSlot {
 public:
  void park(std::shared_ptr<backend::LoginWaiter> waiter) {
    std::lock_guard lock(mutex_);
    waiter_ = std::move(waiter);
  }
  std::shared_ptr<backend::LoginWaiter> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(waiter_, nullptr);
  }
  // Empties the slot only while it still holds `waiter` (a newer sign-in's
  // waiter stays parked). Returns the waiter taken out, if any.
  std::shared_ptr<backend::LoginWaiter> take_if(const backend::LoginWaiter* waiter) {
    std::lock_guard lock(mutex_);
    if (waiter_.get() != waiter) return nullptr;
    return std::exchange(waiter_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<backend::LoginWaiter> waiter_;
};

// The eight platform objects, in AppState's order; the setup step assembles
// them (simulated ones in tests and headless runs).
struct PlatformObjects {
  std::unique_ptr<platform::HotkeyBackend> hotkey_backend;
  std::unique_ptr<platform::TextBackend> text_backend;
  std::unique_ptr<platform::OverlayBackend> overlay_backend;
  std::unique_ptr<platform::AudioCapture> audio_capture;
  // The radio the wearable link uses (none: no Bluetooth).
  std::shared_ptr<platform::BleCentral> ble_central;
  // Shared only so that its type may stay incomplete here; AppState is its
  // one owner. The secret store's data is process-wide.
  std::shared_ptr<platform::SecretBackend> secret_backend;
  std::unique_ptr<platform::ContactsBackend> contacts_backend;
  std::unique_ptr<platform::MicrophoneBackend> microphone_backend;
};

class AppState {
 public:
  AppState(PlatformObjects platform, std::shared_ptr<backend::BackendClient> client);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Owned outright; live until the process ends.
  const std::unique_ptr<platform::HotkeyBackend> hotkey_backend;
  const std::unique_ptr<platform::TextBackend> text_backend;
  const std::unique_ptr<platform::OverlayBackend> overlay_backend;
  const std::unique_ptr<platform::AudioCapture> audio_capture;
  // The wearable link over the platform's radio; its work runs on the
  // asynchronous runtime.
  const std::shared_ptr<wearable::OmiBleLink> ble_backend;
  const std::shared_ptr<platform::SecretBackend> secret_backend;
  const std::unique_ptr<platform::ContactsBackend> contacts_backend;
  const std::unique_ptr<platform::MicrophoneBackend> microphone_backend;
  // Shared: background tasks take their own reference instead of AppState.
  // Null until the service client is built.
  const std::shared_ptr<backend::BackendClient> backend_client;
  // The local reminders; app setup connects them to the shell and restores
  // them from their file.
  const std::shared_ptr<reminders::Reminders> reminders;
  // Where approved reminder cards put their reminders (the same object).
  const std::shared_ptr<reminders::ReminderScheduler> reminder_scheduler;
  VoiceTurnSlot current_voice_turn;
  PendingLoginSlot pending_login;
  // True while the HUD shows an approval card: the hero key then only
  // announces itself.
  std::atomic<bool> approval_showing{false};
};

}  // namespace tallowmere::app
