/*
 * Defines the thread starter with an empty body, so calling it has no effect.
 */
#include "daemon/bluetooth/service_thread.hpp"

namespace qf::bluetooth {

void start_bluetooth_service_thread(const std::filesystem::path&, const std::string&, uint16_t) {}

}  // namespace qf::bluetooth
