// libFuzzer target: every reader of the vault's containers and markers that
// takes bytes from peers (bundles, manifests, image headers, rich text,
// strict base64). None may crash or read outside its input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/vault/bundle.hpp"
#include "core/vault/html_text.hpp"
#include "core/vault/image_sniff.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qf::vault::summarize_file_bundle(bytes);
  (void)qf::vault::summarize_meta_manifest(bytes);
  (void)qf::vault::list_meta_manifest_entries(bytes);
  (void)qf::vault::path_to_slash_string(bytes);
  (void)qf::vault::sniff_image_dimensions(bytes);
  (void)qf::vault::html_to_text("text/html", bytes);
  (void)qf::vault::html_to_text("text/rtf", bytes);
  (void)qf::vault::base64_decode_strict(bytes);
  (void)qf::vault::file_uri_to_path(bytes);
  return 0;
}
