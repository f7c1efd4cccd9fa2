// libFuzzer target: the vault index reader and writer. A text that reads
// must write back to a text that reads to the same index.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/vault/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto idx = qf::vault::parse_vault_index(text);
  if (!idx) return 0;
  auto again = qf::vault::parse_vault_index(qf::vault::serialize_vault_index(*idx));
  if (!again || again->clips != idx->clips || again->tombstones != idx->tombstones) std::abort();
  return 0;
}
