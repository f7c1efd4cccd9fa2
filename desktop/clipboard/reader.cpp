/*
 * Reads the desktop clipboard by running wl-paste or xclip and reduces what is offered to one
 * clip. read_sequence holds the order of preference for both systems: file lists, images, rich
 * text, audio or video, then whatever the tool returns by default. Tools supplies the differing
 * command lines. Apart from a file list, whose first non-empty read settles the result, a type
 * that can't be read gives way to the next candidate.
 */
#include "desktop/clipboard/reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "desktop/clipboard/file_list.hpp"
#include "desktop/clipboard/packing.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/content_sniff.hpp"
#include "core/clipboard_rules/tool_run.hpp"

namespace qf {

namespace {

constexpr std::string_view kRemoteMagic = "QFREMOT1";

// The order is the preference: when an application offers both PNG and JPEG, PNG is tried first.
// The left name is the one requested from the tool, the right one is stored with the clip.
// Matching is case-sensitive.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kImageTypes = {{
    {"image/png", "image/png"},
    {"image/jpeg", "image/jpeg"},
    {"image/gif", "image/gif"},
    {"image/svg+xml", "image/svg+xml"},
    {"image/x-inkscape-svg", "image/svg+xml"},
    {"image/webp", "image/webp"},
    {"image/avif", "image/avif"},
    {"image/tiff", "image/tiff"},
    {"image/x-tiff", "image/tiff"},
    {"image/bmp", "image/bmp"},
    {"image/x-bmp", "image/bmp"},
    {"image/x-MS-bmp", "image/bmp"},
    {"image/x-icon", "image/x-icon"},
    {"image/vnd.microsoft.icon", "image/x-icon"},
}};

// The command lines of one display system.
struct Tools {
  std::string program;
  std::vector<std::string> list_types;
  // A function because the type sits in the middle of the arguments.
  std::vector<std::string> (*read_type)(const std::string&);
  // On Wayland this asks for text/plain, while `whole` names no type and leaves the choice to
  // wl-paste. For xclip the two are the same.
  std::vector<std::string> plain;
  std::vector<std::string> whole;
};

const Tools& wayland_tools() {
  static const Tools t{"wl-paste",
                       {"--list-types"},
                       [](const std::string& type) -> std::vector<std::string> {
                         // Without --no-newline wl-paste may append a newline that was never in
                         // the clipboard.
                         return {"--type", type, "--no-newline"};
                       },
                       {"--type", "text/plain", "--no-newline"},
                       {"--no-newline"}};
  return t;
}

const Tools& x11_tools() {
  static const Tools t{"xclip",
                       {"-selection", "clipboard", "-t", "TARGETS", "-o"},
                       [](const std::string& type) -> std::vector<std::string> {
                         return {"-selection", "clipboard", "-t", type, "-o"};
                       },
                       {"-selection", "clipboard", "-o"},
                       {"-selection", "clipboard", "-o"}};
  return t;
}

// A successful run with no output gives an empty string, not nullopt, so callers have to check for
// emptiness themselves.
std::optional<std::string> output_of(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_clipboard_tool(program, args);
  if (!run || !run->ok()) return std::nullopt;
  return std::move(run->out);
}

// A read gives content when it succeeded with output that is not a remote
// placeholder; images need at least 16 bytes.
std::optional<std::string> content_of(const std::string& program, const std::vector<std::string>& args,
                                      size_t min_size = 1) {
  auto out = output_of(program, args);
  if (!out || out->size() < min_size || std::string_view(*out).starts_with(kRemoteMagic)) return std::nullopt;
  return out;
}

bool offered(const std::vector<std::string>& types, std::string_view name) {
  return std::find(types.begin(), types.end(), name) != types.end();
}

// Tries the offered types from most to least specific. If the types can't be listed, it goes
// straight to the untyped read at the end.
std::optional<ClipboardContent> read_sequence(const Tools& t) {
  if (auto listing = output_of(t.program, t.list_types)) {
    std::vector<std::string> types;
    std::string text = utf8_lossy(*listing);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line = std::string_view(text).substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      types.emplace_back(trim(line));
      start = end + 1;
    }

    bool gnome = offered(types, "x-special/gnome-copied-files");
    if (gnome || offered(types, "text/uri-list")) {
      // The GNOME form is preferred when both are offered; its "copy" or "cut" line is skipped
      // later by existing_paths_in_file_list. Any non-empty list ends the search, even if none of
      // its files exist.
      auto list = output_of(t.program, t.read_type(gnome ? "x-special/gnome-copied-files" : "text/uri-list"));
      if (list && !list->empty()) return clipboard_file_list_to_clip(*list);
    }

    for (const auto& [type, canonical] : kImageTypes) {
      if (!offered(types, type)) continue;
      // A failed read or one under 16 bytes moves on to the next offered image type.
      if (auto data = content_of(t.program, t.read_type(std::string(type)), 16))
        return ClipboardContent{std::move(*data), std::string(canonical), std::nullopt};
    }

    for (std::string_view type : {"text/html", "text/rtf", "application/rtf"}) {
      if (!offered(types, type)) continue;
      auto data = content_of(t.program, t.read_type(std::string(type)));
      if (!data) continue;
      ClipboardContent c{std::move(*data), canonical_clipboard_mime(type), std::nullopt};
      // The plain text is an optional companion: if it is missing, empty or not UTF-8, the rich
      // clip is still returned without it.
      if (auto plain = output_of(t.program, t.plain); plain && !plain->empty() && is_valid_utf8(*plain))
        c.plain_text = std::move(*plain);
      return c;
    }

    // Taken in the order the application offers them, with the type kept as offered.
    for (const auto& type : types) {
      if (!type.starts_with("audio/") && !type.starts_with("video/")) continue;
      if (auto data = content_of(t.program, t.read_type(type)))
        return ClipboardContent{std::move(*data), type, std::nullopt};
    }
  }

  auto data = content_of(t.program, t.whole);
  if (!data) return std::nullopt;
  // Must come before the return, which moves the bytes out of data.
  auto image = sniff_clipboard_image_mime(*data);
  return ClipboardContent{std::move(*data), image ? *image : "text/plain", std::nullopt};
}

}  // namespace

// Folds aliases into one name, so "image/x-MS-bmp" gives "image/bmp" and "application/rtf" gives
// "text/rtf". Anything not listed becomes application/octet-stream, text/plain and audio types
// too.
std::string canonical_clipboard_mime(std::string_view offered_type) {
  for (const auto& [type, canonical] : kImageTypes)
    if (type == offered_type) return std::string(canonical);
  if (offered_type == "image/jpg") return "image/jpeg";
  if (offered_type == "text/html") return "text/html";
  if (offered_type == "text/rtf" || offered_type == "application/rtf") return "text/rtf";
  return "application/octet-stream";
}

std::optional<ClipboardContent> read_system_clipboard() {
  // Both displays can be set at once; X11 is then asked only if Wayland gave nothing.
  if (wayland_display_set()) {
    if (auto c = read_sequence(wayland_tools())) return c;
  }
  if (x11_display_set()) {
    if (auto c = read_sequence(x11_tools())) return c;
  }
  return std::nullopt;
}

// The display alone picks the tool here: if wl-paste fails, xclip isn't tried.
std::optional<std::string> read_primary_selection() {
  std::optional<std::string> out;
  if (wayland_display_set())
    out = output_of("wl-paste", {"--primary", "--no-newline"});
  else if (x11_display_set())
    out = output_of("xclip", {"-selection", "primary", "-o"});
  else
    return std::nullopt;
  // The primary selection is used as text only, so bytes recognised as an image are refused.
  if (!out || out->empty() || sniff_clipboard_image_mime(*out)) return std::nullopt;
  return out;
}

// Once any listed path exists, the manifest covers those that do and the rest are dropped. If none
// exists, or packing fails, as for a folder without regular files, the original list is kept as
// text/uri-list so that nothing copied is lost.
ClipboardContent clipboard_file_list_to_clip(std::string_view bytes) {
  auto paths = existing_paths_in_file_list(bytes);
  if (!paths.empty()) {
    auto packed = collect_selection_files(paths);
    if (packed.ok() && !packed->bytes.empty())
      return ClipboardContent{std::move(packed->bytes), std::string(kFilesMime), std::nullopt};
  }
  return ClipboardContent{std::string(bytes), "text/uri-list", std::nullopt};
}

}  // namespace qf
