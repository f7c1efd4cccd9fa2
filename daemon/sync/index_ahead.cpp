/*
 * Shares one pending index load among callers that ask for the same index file: the first starts
 * it on the blocking pool, later ones get its future.
 */
#include "daemon/sync/index_ahead.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "core/runtime/runtime.hpp"

namespace qf::sync {

std::shared_future<SharedIndex> read_index_ahead(const vault::VaultPaths& paths) {
  static std::mutex mu;
  static std::map<std::string, std::shared_future<SharedIndex>> in_flight;  // by index file
  std::lock_guard lock(mu);
  const std::string key = paths.index_path.native();
  if (auto it = in_flight.find(key); it != in_flight.end()) {
    if (it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return it->second;
    in_flight.erase(it);
  }
  auto reading = std::make_shared<std::promise<SharedIndex>>();
  std::shared_future<SharedIndex> read = reading->get_future().share();
  in_flight.emplace(key, read);
  rt::submit_blocking([reading, paths] {
    SharedIndex index;
    try {
      if (auto got = vault::load_vault_index_shared(paths)) index = std::move(got).value();
    } catch (...) {
    }
    // Reached even when the load fails or throws, then with a null pointer, so waiters get a value
    // instead of a broken promise.
    reading->set_value(std::move(index));
  });
  return read;
}

}  // namespace qf::sync
