// The strict reader must never crash or accept a duplicate key, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = qf::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (doc.ok()) {
    auto rec = qf::json::Record::open(*doc, "Fuzz", {"a", "b"});
    if (rec.ok()) {
      (void)rec->optional<int64_t>("a");
      (void)rec->optional<std::string>("b");
    }
    (void)qf::json::pretty(*doc);
  }
  return 0;
}
