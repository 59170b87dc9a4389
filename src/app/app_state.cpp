#include "app/app_state.h"

#include "backend/mod.h"
#include "reminders/reminders.h"

namespace tallowmere::app {

AppState::AppState(PlatformObjects platform, std::shared_ptr<backend::BackendClient> client)
    : hotkey_backend(std::move(platform.hotkey_backend)),
      text_backend(std::move(platform.text_backend)),
      overlay_backend(std::move(platform.overlay_backend)),
      audio_capture(std::move(platform.audio_capture)),
      ble_backend(std::move(platform.ble_backend)),
      secret_backend(std::move(platform.secret_backend)),
      contacts_backend(std::move(platform.contacts_backend)),
      microphone_backend(std::move(platform.microphone_backend)),
      backend_client(std::move(client)),
      reminders(reminders::Reminders::create({.clock = backend_client ? backend_client->clock : nullptr})),
      reminder_scheduler(reminders) {}

AppState::~AppState() = default;

}  // namespace tallowmere::app
