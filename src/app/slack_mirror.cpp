/*
 * Wires one process-wide Slack poller to the application: where it gets its backend client, how an
 * inserted message reaches the windows, and which timer runs its next step. The callbacks hold the
 * shell weakly and do nothing once it is gone.
 */
#include "app/slack_mirror.h"

#include <memory>
#include <mutex>

#include "app/app_state.h"
#include "chat/records.h"
#include "ipc/events.h"
#include "slack/poller.h"
#include "util/runtime.h"

namespace tallowmere::app {

namespace {

std::mutex g_poller_mutex;
std::shared_ptr<slack::MirrorPoller> g_poller;

}  // namespace

void start_slack_mirror(shell::Shell& shell) {
  std::weak_ptr<void> alive = shell.lifetime();
  shell::Shell* target = &shell;
  slack::MirrorPoller::Options options;
  options.client = [alive, target]() -> std::shared_ptr<backend::BackendClient> {
    auto lock = alive.lock();
    if (!lock) return nullptr;
    auto state = target->app_state();
    return state ? state->backend_client : nullptr;
  };
  options.inserted = [alive, target](const chat::ChatMessage& message) {
    auto lock = alive.lock();
    if (!lock) return;
    // A window that cannot be told now reads the reply at its next refresh.
    (void)ipc::emit_event(*target, ipc::events::k_chat_message_inserted, chat::chat_message_json(message));
  };
  options.schedule = [](std::chrono::milliseconds delay, std::function<void()> task) {
    async_runtime().after(delay, std::move(task));
  };
  auto poller = slack::MirrorPoller::create(std::move(options));
  {
    std::lock_guard lock(g_poller_mutex);
    // When a poller is already held, the one just created is dropped without being started.
    if (g_poller) return;
    g_poller = poller;
  }
  // Started outside the lock, as stop is called below, so g_poller_mutex is never held while the
  // poller runs its own code.
  poller->start();
}

void stop_slack_mirror() {
  std::shared_ptr<slack::MirrorPoller> poller;
  {
    std::lock_guard lock(g_poller_mutex);
    poller = g_poller;
  }
  if (poller) poller->stop();
}

}  // namespace tallowmere::app
