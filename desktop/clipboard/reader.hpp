#pragma once
// Reading the desktop clipboard and the primary selection through wl-paste
// (Wayland) or xclip (X11): the richest offered type wins.

#include <optional>
#include <string>
#include <string_view>

namespace qf {

inline constexpr std::string_view kFilesMime = "application/x-quillfern-files";

struct ClipboardContent {
  std::string data;
  std::string mime;
  std::optional<std::string> plain_text;  // companion of HTML and RTF only
};

std::optional<ClipboardContent> read_system_clipboard();
// The primary selection as text; nothing when empty or an image.
std::optional<std::string> read_primary_selection();

std::string canonical_clipboard_mime(std::string_view offered);
// The text of a file-list type: a manifest of the files that exist, else the
// text itself as text/uri-list.
ClipboardContent clipboard_file_list_to_clip(std::string_view bytes);

// Content stored although it was detected as sensitive keeps no plain-text
// companion: the companion would travel as a marker in the index and in the
// metadata sent to peers, in clear.
inline void drop_companion_if_sensitive(ClipboardContent& content, bool sensitive) {
  if (sensitive) content.plain_text.reset();
}

}  // namespace qf
