/*
 * Compares the fingerprint of the configuration directory at a fixed period and reloads the model
 * through the binding when it differs.
 */
#include "desktop/tray/refresh.hpp"

#include <string>

namespace qf::tray {

rt::Task<void> refresh_tray_state(std::filesystem::path dir, std::shared_ptr<TrayBinding> binding,
                                  std::string at_load) {
  std::string previous = std::move(at_load);
  // Named closures: GCC 12 destroys a capturing closure built inside a
  // co_await expression twice.
  auto fingerprint = [dir] { return tray_fingerprint(dir); };
  auto reload = [binding] {
    binding->update([](TrayModel& m) { load_tray_snapshot(m); });
    return true;
  };
  for (;;) {
    co_await rt::sleep_for(kRefreshPeriod);
    std::string now = co_await rt::run_blocking(fingerprint);
    if (!previous.empty() && now != previous && binding->alive()) {
      bool done = co_await rt::run_blocking(reload);
      (void)done;
    }
    // This fingerprint was taken before the reload, so a file that changes during the reload
    // differs again at the next pass.
    previous = std::move(now);
  }
}

}  // namespace qf::tray
