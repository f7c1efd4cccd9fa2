// What the clipboard tools, other processes and peers hand us: type lists,
// file lists, tagged texts, window ids, names and leading bytes. None may
// crash, and what one rule accepts must hold its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clipboard/file_list.hpp"
#include "desktop/clipboard/file_output.hpp"
#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/window.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/content_sniff.hpp"
#include "core/clip_format/format.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/clipboard_rules/sensitive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto stripped = qf::strip_clip_tag_prefix(text)) {
    if (stripped->empty() || qf::trim(*stripped) != *stripped) std::abort();
  }

  std::vector<std::string> types;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    types.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto c = qf::classify_clipboard_types(types);
  if (c.kde_hint && !c.sensitive) std::abort();

  (void)qf::sniff_image_mime(text);
  (void)qf::is_image_magic(text);
  (void)qf::sniff_clipboard_image_mime(text);
  (void)qf::canonical_clipboard_mime(text);
  (void)qf::guess_mime_from_extension(std::string(text));
  (void)qf::overflow_extension_for_mime(text);
  (void)qf::source_app_label_for(std::string(text));
  (void)qf::find_payload_marker_value(types, "x-qf-dims:");

  if (auto name = qf::ordinary_last_component(text)) {
    if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) std::abort();
  }

  // Paths from a file list only ever name what exists; absolute ones go out
  // as URIs that decode back to the same list.
  auto paths = qf::existing_paths_in_file_list(text);
  bool plain = !paths.empty();
  for (const auto& p : paths) plain = plain && p.is_absolute() && p.native().find('\\') == std::string::npos;
  if (plain) {
    auto again = qf::existing_paths_in_file_list(qf::gnome_copied_files_text(paths));
    if (again != paths) std::abort();
  }
  return 0;
}
