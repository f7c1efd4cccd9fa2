/*
 * Turns clips into notification content: a full DesktopNotification for a received clip, and a
 * short text for one sent from here. clip_sent_body tries the kinds of payload from the most
 * specific to the most general, and a kind that cannot be read falls through to the next, down to
 * a line with just type and size. notify_clip_sent hands that text to notify_desktop, while
 * build_clip_notification returns its result for the caller to send.
 */
#include "desktop/notify/clip_notifications.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/base/text.hpp"
#include "core/clip_format/file_uri_lines.hpp"
#include "core/clip_format/format.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/markers.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/notify/dispatch.hpp"

namespace qf::notify {

namespace {

constexpr std::string_view kFileUriPrefix = "file://";

// Tries the payload as a meta manifest first, then as a file bundle; nullopt when neither yields a
// summary.
std::optional<std::string> packed_files_summary(std::string_view payload) {
  if (auto meta = vault::summarize_meta_manifest(payload)) return meta->text;
  return vault::summarize_file_bundle(payload);
}

// The last component of a path when it is a normal name (not the root, "."
// or ".."); trailing separators and "." components do not count.
std::optional<std::string_view> last_normal_component(std::string_view path) {
  // Holds the latest component that counts, so "/a/b/./" gives "b", while "a/.." ends on ".." and
  // gives nothing.
  std::optional<std::string_view> last;
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    // A leading "." of a relative path is a component of its own.
    if (!part.empty() && (part != "." || (first && !path.starts_with('/')))) last = part;
    if (!part.empty()) first = false;
    i = slash + 1;
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

std::string entry_name(std::string_view entry) {
  while (entry.starts_with(kFileUriPrefix)) entry.remove_prefix(kFileUriPrefix.size());
  if (auto name = last_normal_component(entry)) return utf8_lossy(*name);
  return std::string(entry);
}

bool is_file_list_mime(std::string_view mime) { return mime == "text/uri-list" || mime == "x-special/gnome-copied-files"; }

}  // namespace

// The context marks the notification as a peer's when the hints are built, and offer_reply adds
// the reply action only if the server supports it.
DesktopNotification build_clip_notification(std::string title, std::string body, std::string peer_id,
                                            std::string mesh, std::string clip_id) {
  DesktopNotification n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.icon = resolve_notification_icon();
  n.actions = {"copy", "Copy", "pin", "Pin", "delete", "Delete"};
  n.context = NotificationPeerContext{std::move(peer_id), std::move(mesh), std::move(clip_id)};
  n.timeout_ms = kClipNotificationTimeoutMs;
  n.replaces_id = 0;
  n.offer_reply = true;
  return n;
}

std::string clip_sent_body(std::string_view action, std::string_view mime, std::string_view payload,
                           std::string_view mesh) {
  // The leading magic bytes count as much as the type, so packed files are recognised under
  // another MIME type too.
  if (mime == vault::kFilesMime || payload.starts_with(vault::kFileBundleMagic) ||
      payload.starts_with(vault::kMetaManifestMagic)) {
    if (auto summary = packed_files_summary(payload)) return fmt::format("{} [ Files ] to {}\n{}", action, mesh, *summary);
  }
  if (is_file_list_mime(mime) && is_valid_utf8(payload)) {
    std::vector<std::string> entries;
    std::string_view rest = payload;
    while (auto line = next_file_uri_line(rest)) entries.push_back(std::move(*line));
    std::string names;
    for (size_t i = 0; i < entries.size() && i < 3; ++i) {
      if (i) names += ", ";
      names += entry_name(entries[i]);
    }
    // Names at most three entries: five files a to e give "a, b, c, +2 more", while the body's
    // file count stays 5.
    if (entries.size() > 3) names = fmt::format("{}, +{} more", names, entries.size() - 3);
    return fmt::format("{} [ {} files ] to {}\n{}", action, entries.size(), mesh, names);
  }
  // An empty type is treated as text. Bytes that are not valid UTF-8 are never previewed and get
  // the size line below.
  if ((mime.empty() || (mime.size() >= 5 && mime.starts_with("text/"))) && is_valid_utf8(payload))
    return fmt::format("{} text to {}\n{}", action, mesh, preview_first_line(payload, 30));
  return fmt::format("{} [ {} ({}) ] to {}", action, mime, format_byte_size(payload.size()), mesh);
}

void notify_clip_sent(std::string_view action, std::string_view mime, std::string_view payload,
                      std::string_view mesh) {
  // Checked before building the body and installing the icon, work that only serves a notice that
  // will be shown.
  if (!desktop_notifications_wanted()) return;
  const std::string body = clip_sent_body(action, mime, payload, mesh);
  (void)install_app_icon();
  // Comes after the icon installation because notify_desktop looks for an existing icon file while
  // it builds the notice.
  notify_desktop("QuillFern", body);
}

std::string preview_first_line(std::string_view text, size_t limit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!is_blank(line)) {
      const std::string joined = collapse_white_space(line);
      // Length is measured in characters after blanks are collapsed. With a limit of 30, a line of
      // 30 is returned whole and one of 31 becomes its first 30 plus "...".
      if (utf8_length(joined) <= limit) return joined;
      std::string out;
      size_t i = 0;
      for (size_t n = 0; n < limit && i < joined.size(); ++n) {
        char32_t cp;
        size_t len;
        // An undecodable byte still advances by at least one, so the loop moves on; n counts
        // characters and i counts bytes.
        if (!decode_utf8(joined, i, cp, len)) len = std::max<size_t>(len, 1);
        out.append(joined, i, len);
        i += len;
      }
      return out + "...";
    }
    start = next;
  }
  return {};
}

}  // namespace qf::notify
