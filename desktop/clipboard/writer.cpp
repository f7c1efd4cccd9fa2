/*
 * Puts a clip on the desktop clipboard in a form chosen from its type, its first bytes and the
 * window that will receive it. write_system_clipboard makes that choice and ends in a list of
 * files, a PNG, or the bytes as they are. Writes go through wl-copy when a Wayland display is set
 * and through xclip only otherwise. The payload is recorded as the program's own copy before any
 * tool runs. Failures are not reported to the caller: a step that fails falls back to the next
 * form or leaves the clipboard as it was.
 */
#include "desktop/clipboard/writer.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "desktop/clipboard/file_list.hpp"
#include "desktop/clipboard/file_output.hpp"
#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/window.hpp"
#include "desktop/clipboard/x11_pointer.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/content_sniff.hpp"
#include "core/clip_format/format.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/clipboard_rules/tool_run.hpp"
#include "core/config/paths.hpp"
#include "core/vault/bundle.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

constexpr const char* kGdkPixbufScript =
    "import sys, gi; gi.require_version('GdkPixbuf', '2.0'); from gi.repository import GdkPixbuf; "
    "l = GdkPixbuf.PixbufLoader(); l.write(sys.stdin.buffer.read()); l.close(); "
    "ok, b = l.get_pixbuf().save_to_bufferv('png', [], []); sys.stdout.buffer.write(b) if ok else sys.exit(1)";

// How long a clipboard write waits for xclip's owner to show (below).
constexpr std::chrono::milliseconds kClipboardOwnerBound{500};

// xclip returns before the child it leaves behind owns the selection, so a
// paste shortcut sent right after the write could paste what was there
// before. The clipboard write is done once the X server names an owner other
// than the one before it, or the bound has passed (a writer that failed
// after its exit changes nothing; the caller goes on as it would have).
void write_x11_clipboard(const std::vector<std::string>& args, const std::string& data) {
  // The old owner has to be read before xclip runs, or there would be nothing to compare with.
  // Without an X connection the data is still written, only without the wait.
  auto x = X11PointerQuery::open();
  const unsigned long before = x ? x->selection_owner("CLIPBOARD") : 0;
  if (!run_clipboard_writer("xclip", args, data) || !x) return;
  const auto end = std::chrono::steady_clock::now() + kClipboardOwnerBound;
  while (x->selection_owner("CLIPBOARD") == before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool is_png(std::string_view b) { return b.size() >= 8 && b.starts_with(kPngSignature); }

// Keeps the first 12 ASCII letters, digits and hyphens, so no slash or dot of an id reaches the
// path: "ab/../cd-1" becomes "abcd-1". Ids that agree in those 12 characters share a folder.
std::string clip_folder_name(std::string_view clip_id) {
  std::string out;
  for (char c : clip_id) {
    if (out.size() == 12) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out.empty() ? "clip" : out;
}

// Files of a files clip: a manifest's sources where they lie, else the
// bundle unpacked into the clip's own folder.
std::vector<fs::path> files_of_payload(std::string_view clip_id, std::string_view payload) {
  // A manifest that does not parse falls through to unpacking. An empty result stands for any
  // failure.
  if (payload.starts_with(vault::kMetaManifestMagic)) {
    if (auto sources = vault::parse_meta_manifest(payload)) return *sources;
  }
  auto dir = transfer_file_path(clip_id);
  if (!dir.ok()) return {};
  auto written = vault::unpack_payload_files(payload, *dir);
  if (!written.ok()) return {};
  return std::move(*written);
}

std::optional<fs::path> save_as_file(std::string_view clip_id, std::string_view payload, std::string_view mime,
                                     const std::vector<std::string>& mime_list) {
  auto files_dir = transfer_files_dir();
  if (!files_dir.ok()) return std::nullopt;
  auto written = write_clip_to_file(clip_id, payload, mime, find_payload_marker_value(mime_list, "x-qf-file:"),
                                    join(*files_dir, clip_folder_name(clip_id)));
  if (!written.ok()) return std::nullopt;
  return std::move(*written);
}

void hand_over(std::string_view payload, std::string_view mime) {
  // Without a type argument the tool settles the type itself, which is what plain or untyped
  // content gets.
  const bool typed = !mime.empty() && mime != "text/plain";
  // Only text goes to the primary selection as well; an image or other binary type leaves it
  // untouched.
  const bool also_primary = mime.empty() || mime.starts_with("text/");
  const std::string data(payload);
  if (wayland_display_set()) {
    std::vector<std::string> args;
    if (typed) args = {"--type", std::string(mime)};
    run_clipboard_writer("wl-copy", args, data);
    if (also_primary) {
      args.insert(args.begin(), "--primary");
      run_clipboard_writer("wl-copy", args, data);
    }
  } else if (x11_display_set()) {
    std::vector<std::string> args = {"-selection", "clipboard", "-i"};
    if (typed) args.insert(args.end(), {"-t", std::string(mime)});
    // Only the clipboard write waits for its new owner, since that is the selection a paste
    // shortcut reads; the primary one is just started.
    write_x11_clipboard(args, data);
    if (also_primary) {
      // Reuses the arguments by replacing the selection name at index 1, so the order in which the
      // list is built above must hold.
      args[1] = "primary";
      run_clipboard_writer("xclip", args, data);
    }
  }
}

void convert_and_hand_over(std::string_view payload, std::string_view mime) {
  if (auto png = convert_to_png(payload)) {
    // The PNG differs from the payload recorded earlier, so it needs a record of its own before it
    // is written.
    record_self_copied_content(*png);
    hand_over(*png, "image/png");
    return;
  }
  hand_over(payload, mime);
}

// Looks at the bytes rather than the label, so an image that arrives with a text type or none is
// still offered as PNG.
void sniff_and_hand_over(std::string_view payload, std::string_view mime) {
  if (is_image_magic(payload))
    convert_and_hand_over(payload, mime);
  else
    hand_over(payload, mime);
}

// The clearing tools report to the user's own streams, except the xclip run:
// it leaves an (empty) owner behind that would keep a pipe on our standard
// output or error open, and it has nothing to say.
void run_clearing_tool(const std::string& program, std::vector<std::string> args, StreamMode stdin_mode,
                       StreamMode output_mode = StreamMode::kInherit) {
  ProcessSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_mode = stdin_mode;
  // An empty input gives the tool an immediate end of file, so it takes over the selection with no
  // content.
  if (stdin_mode == StreamMode::kPipe) spec.input = std::string();
  spec.stdout_mode = output_mode;
  spec.stderr_mode = output_mode;
  spec.timeout = kHelperToolTimeout;
  (void)run_process(spec);
}

}  // namespace

std::optional<std::string> convert_to_png(std::string_view payload) {
  if (is_png(payload)) return std::string(payload);
  const std::string input(payload);
  struct Converter {
    const char* program;
    std::vector<std::string> args;
  };
  const std::array<Converter, 4> converters = {{
      {"python3", {"-c", kGdkPixbufScript}},
      {"magick", {"-", "png:-"}},
      {"convert", {"-", "png:-"}},
      {"ffmpeg", {"-loglevel", "quiet", "-i", "pipe:0", "-f", "image2pipe", "-vcodec", "png", "pipe:1"}},
  }};
  for (const auto& c : converters) {
    auto run = run_tool_with_input(c.program, c.args, input, kHelperToolTimeout);
    // A zero exit is not enough: the output must also begin with the PNG signature, otherwise the
    // next converter is tried. Each has its own time limit, so in the worst case the limits add
    // up.
    if (run && run->ok() && is_png(run->out)) return std::move(run->out);
  }
  return std::nullopt;
}

void write_system_clipboard(std::string_view clip_id, std::string_view payload, std::string_view mime,
                            const std::vector<std::string>& mime_list,
                            const std::optional<std::string>& target_window) {
  // Payloads with this prefix are left alone: nothing is recorded and the clipboard keeps what it
  // has.
  if (payload.size() >= 8 && payload.starts_with("QFREMOT1")) return;
  record_self_copied_content(payload);

  if (mime == kFilesMime || payload.starts_with(vault::kFileBundleMagic) ||
      payload.starts_with(vault::kMetaManifestMagic)) {
    auto files = files_of_payload(clip_id, payload);
    if (!files.empty()) {
      put_file_list_on_clipboard(files, target_window);
      return;
    }
    // A files clip without files has nothing to offer: its container is not
    // saved as an opaque file either.
    if (mime == kFilesMime) return;
  }

  if (mime.empty() || mime == "text/") return sniff_and_hand_over(payload, mime);

  // An image becomes a file only for a file manager, while other types outside text/ do so for
  // every target: application/pdf is saved even when pasting into an editor. The GNOME file list
  // is exempt because it already names files and is handled below.
  bool as_file = false;
  if (mime.starts_with("image/"))
    as_file = is_file_manager_window(target_window);
  else if (!mime.starts_with("text/") && mime != "x-special/gnome-copied-files")
    as_file = true;
  if (as_file) {
    // When saving fails the clip is not lost: it goes on to the cases below and is offered as
    // data.
    if (auto path = save_as_file(clip_id, payload, mime, mime_list)) {
      put_file_list_on_clipboard({*path}, target_window);
      return;
    }
  }

  if (mime == "text/uri-list" || mime == "x-special/gnome-copied-files") {
    if (!is_valid_utf8(payload)) return sniff_and_hand_over(payload, mime);
    auto paths = existing_paths_in_file_list(payload);
    if (!paths.empty()) {
      put_file_list_on_clipboard(paths, target_window);
      return;
    }
    return sniff_and_hand_over(payload, mime);
  }
  // Must precede the general image case, which would try to turn every SVG into a PNG; here that
  // happens only if the bytes look like an image format.
  if (mime == "image/svg+xml") return sniff_and_hand_over(payload, mime);
  if (mime.starts_with("image/")) return convert_and_hand_over(payload, mime);
  sniff_and_hand_over(payload, mime);
}

// Each tool run offers a single type, so the target decides which: plain paths for a terminal,
// text/uri-list for Dolphin and Krusader, and the GNOME list for others, including an unknown
// window. The primary selection gets plain paths in each case.
void put_file_list_on_clipboard(const std::vector<fs::path>& paths, const std::optional<std::string>& target_window) {
  const std::string plain = plain_path_list(paths);
  auto description = active_window_class(target_window);
  const bool terminal = description && description_is_terminal(*description);
  std::string list_type = "x-special/gnome-copied-files";
  std::string list = gnome_copied_files_text(paths);
  if (!terminal && description &&
      (description->find("dolphin") != std::string::npos || description->find("krusader") != std::string::npos)) {
    list_type = "text/uri-list";
    list = uri_list_text(paths);
  }
  if (wayland_display_set()) {
    if (terminal)
      run_clipboard_writer("wl-copy", {}, plain);
    else
      run_clipboard_writer("wl-copy", {"--type", list_type}, list);
    run_clipboard_writer("wl-copy", {"--primary"}, plain);
  } else if (x11_display_set()) {
    if (terminal)
      write_x11_clipboard({"-selection", "clipboard", "-i"}, plain);
    else
      write_x11_clipboard({"-selection", "clipboard", "-i", "-t", list_type}, list);
    run_clipboard_writer("xclip", {"-selection", "primary", "-i"}, plain);
  }
}

// Unlike the writes, this clears both sides when both displays are set. Under X11 xclip first
// replaces the content with nothing, then xsel clears the selection; neither result is checked, so
// one tool failing does not stop the other.
void clear_system_clipboard() {
  if (wayland_display_set()) run_clearing_tool("wl-copy", {"--clear"}, StreamMode::kNull);
  if (x11_display_set()) {
    run_clearing_tool("xclip", {"-selection", "clipboard", "-i"}, StreamMode::kPipe, StreamMode::kNull);
    run_clearing_tool("xsel", {"-b", "-c"}, StreamMode::kNull);
  }
}

}  // namespace qf
