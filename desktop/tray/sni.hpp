#pragma once
// The tray item on the session bus: our own org.kde.StatusNotifierItem and
// com.canonical.dbusmenu objects, registered with the status-notifier
// watcher (again whenever the watcher's owner changes). The model lives
// here behind one lock; every property and the menu are computed from it
// on request, and after each change only what changed is signalled.
//
// Locking: sdbus-c++ runs our handlers on the connection's loop thread
// under its own lock, and the handlers take the model's lock. So nothing
// here emits a signal while holding the model's lock; the signals say what
// changed and the host reads the values anew.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "desktop/tray/model.hpp"

namespace qf::tray {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class TrayBinding {
 public:
  // Publishes the item: the objects, a bus name of our own, and the
  // registration with the watcher, which is waited for at most
  // `watcher_wait`.
  static Result<std::shared_ptr<TrayBinding>> publish(TrayModel model,
                                                      std::chrono::milliseconds watcher_wait = std::chrono::seconds(10));
  ~TrayBinding();
  TrayBinding(const TrayBinding&) = delete;
  TrayBinding& operator=(const TrayBinding&) = delete;

  // Runs `change` on the model with the tray locked, then signals what
  // changed (title, icon, menu layout) before it returns.
  void update(const std::function<void(TrayModel&)>& change);

  // False once the session bus connection is gone.
  bool alive() const;
  TrayModel model() const;
  // The menu layout's revision (grows with every changed layout).
  uint32_t layout_revision() const;
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit TrayBinding(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qf::tray
