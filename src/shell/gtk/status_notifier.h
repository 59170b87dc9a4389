// The tray icon: a StatusNotifierItem of our own on the session bus. Its
// Activate(x, y) and ContextMenu(x, y) carry the screen position of the
// click, which the tray popup is placed from; the item registers with the
// StatusNotifierWatcher whenever one is (or later becomes) present.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace tallowmere::shell::gtk {

class StatusNotifierItem {
 public:
  using Activate = std::function<void(Position click)>;

  // Decodes the PNG, takes the bus name "org.kde.StatusNotifierItem-<pid>-1"
  // and exports the item. Fails without a session bus or with an image
  // that does not decode. Main thread.
  static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(std::string id, std::string tooltip,
                                                                               const std::string& png,
                                                                               Activate on_activate);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  const std::string& bus_name() const;

  struct Impl;

 private:
  StatusNotifierItem();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::shell::gtk
