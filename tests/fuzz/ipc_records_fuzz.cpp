// libFuzzer target for the IPC line decoder: any bytes must decode or fail
// cleanly, and what decodes must survive a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ipc_records/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto r = qf::ipc::parse_ipc_request(line)) {
    std::string once = qf::ipc::serialize_ipc_request(*r);
    auto again = qf::ipc::parse_ipc_request(once);
    if (!again || qf::ipc::serialize_ipc_request(*again) != once) std::abort();
  }
  if (auto r = qf::ipc::parse_ipc_response(line)) {
    std::string once = qf::ipc::serialize_ipc_response(*r);
    auto again = qf::ipc::parse_ipc_response(once);
    if (!again || qf::ipc::serialize_ipc_response(*again) != once) std::abort();
  }
  return 0;
}
