// A peer's binary manifest and the bytes of a file whose version is read:
// whatever arrives, a manifest that reads is written back to a text that
// reads as the same manifest, and a version found in any bytes is three
// groups of digits of at most 16 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/binaries/embedded_version.hpp"
#include "core/binaries/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto m = qf::binaries::parse_binary_manifest(in)) {
    auto text = qf::binaries::serialize_binary_manifest(*m);
    if (text) {
      auto again = qf::binaries::parse_binary_manifest(*text);
      if (!again || !(*again == *m)) std::abort();
    }
  }

  if (auto v = qf::binaries::scan_binary_version(in)) {
    if (v->size() < 5 || v->size() > 16) std::abort();
    size_t dots = 0;
    for (char c : *v) {
      if (c == '.') ++dots;
      else if (c < '0' || c > '9') std::abort();
    }
    if (dots != 2 || v->front() == '.' || v->back() == '.' || v->find("..") != std::string_view::npos) std::abort();
  }
  return 0;
}
