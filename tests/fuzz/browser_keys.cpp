// Terminal input of the history browser: any byte stream decodes to keys
// without reading past what arrived or looping.
#include <cstddef>
#include <cstdint>

#include "cli/interactive_history/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  qf::KeyInput in{[&](int) -> qf::Result<bool> { return at < size; },
                  [&](uint8_t& b) -> qf::Result<int> {
                    if (at >= size) return 0;
                    b = data[at++];
                    return 1;
                  }};
  while (at < size) {
    uint8_t first = data[at++];
    auto key = qf::decode_browser_key(first, in);
    if (!key) break;
  }
  return 0;
}
