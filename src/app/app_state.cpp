/*
 * Builds the application state by moving each platform object into its const member. The Bluetooth
 * radio is wrapped in the wearable link, which receives two callbacks that put its immediate and
 * delayed work on the asynchronous runtime.
 */
#include "app/app_state.h"

#include "backend/mod.h"
#include "ipc/dispatcher.h"
#include "reminders/reminders.h"
#include "wearable/pairing.h"

namespace tallowmere::app {

// Members initialise in the order the class declares them, so backend_client must stay declared
// before reminders, which reads its clock, and reminders before reminder_scheduler. The clock
// comes from the member because the client parameter is already moved from.
AppState::AppState(PlatformObjects platform, std::shared_ptr<backend::BackendClient> client)
    : hotkey_backend(std::move(platform.hotkey_backend)),
      text_backend(std::move(platform.text_backend)),
      overlay_backend(std::move(platform.overlay_backend)),
      audio_capture(std::move(platform.audio_capture)),
      ble_backend(std::make_shared<wearable::OmiBleLink>(
          std::move(platform.ble_central),
          wearable::LinkTasks{[](std::function<void()> task) { ipc::async_runtime().spawn(std::move(task)); },
                              [](std::chrono::milliseconds delay, std::function<void()> task) {
                                ipc::async_runtime().after(delay, std::move(task));
                              }},
          wearable::pairing_file_path())),
      secret_backend(std::move(platform.secret_backend)),
      contacts_backend(std::move(platform.contacts_backend)),
      microphone_backend(std::move(platform.microphone_backend)),
      backend_client(std::move(client)),
      reminders(reminders::Reminders::create({.clock = backend_client ? backend_client->clock : nullptr})),
      reminder_scheduler(reminders) {}

AppState::~AppState() = default;

}  // namespace tallowmere::app
