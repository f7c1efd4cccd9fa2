/*
 * Takes one clip from one source, stores it in the mesh's vault and submits it with the chosen
 * disposition. Sources are tried in a fixed order: files, argument text, clipboard, selection,
 * piped input, and last, with a terminal on stdin, the clipboard or the selection. The chosen
 * branch fills a Content, and from there the path is shared: refuse an empty payload, spill an
 * oversized one, drop repeats, store, submit, report. The steps depend on that order, since the
 * repeat check and the store must both see the payload in its final form.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/clip_commands/commands.hpp"
#include "cli/clip_commands/submit.hpp"
#include "cli/clip_commands/terminal_io.hpp"
#include "cli/clip_seams/clip_seams.hpp"
#include "desktop/clipboard/duplicates.hpp"
#include "desktop/clipboard/packing.hpp"
#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/window.hpp"
#include "desktop/clipboard/writer.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/content_sniff.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/clipboard_rules/sensitive.hpp"
#include "core/config/preferences.hpp"
#include "core/hooks/disposition.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/references.hpp"
#include "core/vault/store.hpp"
#include "desktop/input/synthesize.hpp"
#include "desktop/notify/clip_notifications.hpp"

namespace qf {

namespace {

// Standard input is read whole into memory; this keeps a runaway pipe from
// taking the machine with it.
constexpr uint64_t kMaxStdinBytes = 1ull << 30;

constexpr const char* kEmptyPayload = "Error: Clipboard payload is empty.\n";

// What a source yields before it is stored. The captured flag marks content taken from the
// clipboard or selection, which alone gets a source application label.
struct Content {
  std::string payload;
  std::string mime;
  std::optional<std::string> plain_text;
  std::vector<std::string> markers;
  bool captured = false;
};

void expire_exclusion_pause(AppPreferences& prefs, const fs::path& prefs_path) {
  if (end_expired_exclusion_pause(prefs, prefs_path, now_ms())) clear_system_clipboard();
}

// An error counts as "not a directory", so a missing path is still treated as a single file and
// the read reports the failure.
bool is_dir_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A FIFO or a device would block the read or never end it: such a path goes
// the selection way, which leaves it out.
bool is_special_file(const fs::path& p) {
  // False when the path cannot be examined, for the same reason.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Zero on failure lets an unreadable path pass the size test, so that the read that follows gives
// the real error.
uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The MIME of one file read whole, and its "x-qf-file:" marker.
void describe_single_file(const fs::path& path, std::string_view requested_mime, Content& c) {
  // Plain text is taken as "no type asked for": the extension decides, and the bytes are sniffed
  // for an image only when the extension says nothing. Any other requested type is kept as given.
  if (requested_mime == "text/plain") {
    c.mime = guess_mime_from_extension(path.string());
    if (c.mime == "application/octet-stream") {
      if (auto sniffed = sniff_image_mime(c.payload)) c.mime = *sniffed;
    }
  } else {
    c.mime = std::string(requested_mime);
  }
  const std::string name = path.filename().string();
  // A name that is blank or not valid UTF-8 gets no marker; the clip is stored without one.
  if (is_valid_utf8(name) && !trim(name).empty()) c.markers.push_back("x-qf-file:" + std::string(trim(name)));
}

// Builds a payload that describes the files instead of carrying the content of one. Directories,
// several paths, special files and files over the inline limit come this way.
Result<Content> manifest_of(const std::vector<fs::path>& files) {
  auto manifest = collect_selection_files(files);
  if (!manifest) {
    if (files.size() == 1) {
      return Error(fmt::format("Failed to inspect file/directory metadata: {}", files.front().string()),
                   std::move(manifest).error());
    }
    return Error("Failed to inspect multi-file selection metadata", std::move(manifest).error());
  }
  Content c;
  c.payload = std::move(manifest->bytes);
  c.mime = std::string(vault::kFilesMime);
  return c;
}

// Asks for a copy of the active selection; the cut command passes true to the same call.
Result<Content> capture_selection() {
  QF_TRY(sel, capture_active_selection(false, [](std::string_view s) { input::send_key_shortcut(s); }));
  Content c;
  c.payload = std::move(sel.data);
  c.mime = std::move(sel.mime);
  c.captured = true;
  return c;
}

Content from_clipboard_content(ClipboardContent&& cc) {
  Content c;
  c.payload = std::move(cc.data);
  c.mime = std::move(cc.mime);
  c.plain_text = std::move(cc.plain_text);
  c.captured = true;
  return c;
}

}  // namespace

rt::Task<Status> run_copy_command(cli::Copy o, RunContext ctx) {
  const bool has_display = has_display_env();
  const fs::path prefs_path = join(ctx.config_dir, "config.json");
  // Missing or unreadable preferences fall back to the defaults, so a copy works without a config
  // file.
  AppPreferences prefs = load_preferences_file(prefs_path).value_or(default_app_preferences());
  expire_exclusion_pause(prefs, prefs_path);
  const uint64_t inline_limit = max_inline_clip_bytes(prefs.max_inline_clip_mb);

  // The password-manager guard looks at the clipboard only when the clipboard
  // or the selection is about to be the source: piped text, arguments and
  // files are the user's own and must not be dropped because of whatever
  // happens to be on the clipboard.
  // Sensitive content stored on the user's word keeps no plain-text
  // companion: it would sit in the index and travel to peers in clear.
  bool kept_sensitive = false;
  // True means the copy must stop here. The override is tested first, because it has to note
  // whether the content was sensitive even when the guard is switched off in the preferences.
  auto sensitive_clipboard = [&]() -> bool {
    if (o.allow_sensitive) {
      kept_sensitive = is_clipboard_sensitive();
      return false;
    }
    if (!prefs.exclude_password_managers) return false;
    if (!is_clipboard_sensitive()) return false;
    if (!o.quiet) {
      write_stderr(
          "⚠️  Skipped clipboard capture: password manager / sensitive content marker detected (use "
          "--allow-sensitive to override).\n");
    }
    return true;
  };

  Content c;
  if (!o.file.empty()) {
    const bool single =
        o.file.size() == 1 && !is_dir_following_links(o.file.front()) && !is_special_file(o.file.front());
    // Only a single file within the inline limit is read whole. The flag is cleared again if the
    // read finds the file too large, and the manifest branch below then takes over.
    bool whole = single && file_size_or_zero(o.file.front()) <= inline_limit;
    if (whole) {
      auto data = read_file_capped(o.file.front(), inline_limit);
      if (data) {
        c.payload = std::move(*data);
        describe_single_file(o.file.front(), o.mime, c);
      } else if (data.error().os_code == EFBIG) {
        whole = false;  // it grew past the limit since it was looked at
      } else {
        co_return Error(fmt::format("Failed to read file: {}", o.file.front().string()), std::move(data).error());
      }
    }
    if (!whole) {
      auto m = manifest_of(o.file);
      if (!m) co_return std::move(m).error();
      c = std::move(*m);
    }
  } else if (o.text) {
    c.payload = *o.text;
    c.mime = o.mime;
  } else if (o.from_clipboard) {
    if (sensitive_clipboard()) co_return Status{};
    auto cc = read_system_clipboard();
    if (!cc) {
      if (o.quiet) co_return Status{};
      write_stderr(kEmptyPayload);
      exit_process_now(1);
    }
    // Quiet mode ends without a word where the ordinary mode would print an error, and it ignores
    // content this program put on the clipboard itself.
    if (o.quiet && (cc->data.empty() || is_self_copied_content(cc->data))) co_return Status{};
    c = from_clipboard_content(std::move(*cc));
  } else if (o.selection) {
    if (sensitive_clipboard()) co_return Status{};
    auto sel = capture_selection();
    if (!sel) co_return std::move(sel).error();
    c = std::move(*sel);
  } else if (!stdin_is_terminal()) {
    auto input = read_stdin_all(kMaxStdinBytes);
    if (!input) co_return Error("Failed to read standard input", std::move(input).error());
    // Empty input with a display present is taken as a start without a real pipe, as from a
    // hotkey, so the selection is used. Without a display it falls through to the empty payload
    // error.
    if (input->empty() && has_display) {
      if (sensitive_clipboard()) co_return Status{};
      auto sel = capture_selection();
      if (!sel) co_return std::move(sel).error();
      c = std::move(*sel);
    } else {
      c.payload = std::move(*input);
      c.mime = o.mime;
      if (o.mime == "text/plain") {
        if (auto sniffed = sniff_image_mime(c.payload)) c.mime = *sniffed;
      }
    }
  } else {
    if (!has_display) {
      write_stderr(
          "Error: No text or file provided and stdin was empty.\n"
          "Usage: quillfern copy -f <file_or_dir>... OR quillfern copy \"text\" OR echo \"text\" | quillfern\n");
      exit_process_now(1);
    }
    if (sensitive_clipboard()) co_return Status{};
    auto cc = read_system_clipboard();
    // Plain text on the clipboard does not win over the selection, but other content, such as an
    // image, is taken from the clipboard directly.
    if (!cc || cc->mime.starts_with("text/plain")) {
      auto sel = capture_selection();
      if (!sel) co_return std::move(sel).error();
      c = std::move(*sel);
    } else {
      c = from_clipboard_content(std::move(*cc));
    }
  }

  if (c.payload.empty()) {
    if (o.from_clipboard && o.quiet) co_return Status{};
    write_stderr(kEmptyPayload);
    exit_process_now(1);
  }

  // Text, captures and piped input arrive here at whatever size they had. One over the limit is
  // spilled to a file and replaced by a manifest; a payload that already is a manifest must not be
  // wrapped again.
  if (c.payload.size() > inline_limit && !c.payload.starts_with(vault::kMetaManifestMagic)) {
    auto manifest = spill_inline_overflow(c.payload, "clipboard-payload." + overflow_extension_for_mime(c.mime));
    if (!manifest) co_return std::move(manifest).error();
    c.payload = std::move(*manifest);
    c.mime = std::string(vault::kFilesMime);
  }

  auto paths = vault::prepare_vault_paths(ctx.mesh);
  if (!paths) co_return std::move(paths).error();

  // Must run before the payload is recorded as self-copied further down, or a clipboard copy with
  // --no-clipboard would match its own record and never be stored.
  if (o.from_clipboard &&
      (is_self_copied_content(c.payload) || find_recent_duplicate_clip(*paths, c.payload, c.mime))) {
    co_return Status{};
  }

  std::optional<std::string> label;
  if (c.captured) {
    std::string l = detect_source_app_label();
    if (!trim(l).empty()) label = std::move(l);
  }

  // An explicit disposition wins over --no-clipboard, though the flag still has the content
  // recorded below.
  std::optional<HookDisposition> disposition;
  if (o.disposition) {
    disposition = parse_clip_disposition(*o.disposition);
  } else if (o.no_clipboard) {
    disposition = HookDisposition::kSkip;
  }
  if (o.no_clipboard || (disposition && *disposition != HookDisposition::kKeep)) {
    // The clip is not meant for the local clipboard: if it lands there anyway
    // (a hook, another device), the monitor must not capture it again.
    record_self_copied_content(c.payload);
  }

  const auto companion = kept_sensitive ? vault::PlainCompanion::kOmit : vault::PlainCompanion::kAdd;
  // Only rich text passes on the plain text read along with it. A spilled payload has changed type
  // by now and takes the ordinary store.
  auto stored = (c.mime == "text/rtf" || c.mime == "text/html")
                    ? vault::store_rich_text_clip(*paths, c.payload, c.mime, c.plain_text, o.pin, label, c.markers,
                                                  companion)
                    : vault::store_clip_in_vault(*paths, c.payload, c.mime, o.pin, label, c.markers, companion);
  if (!stored) co_return std::move(stored).error();
  vault::StoredClipEntry entry = std::move(*stored);

  // Named before the co_await (GCC 12, docs/README.md).
  std::function<rt::Task<void>()> push = [&ctx, &entry] { return load_node_state(ctx.mesh, entry); };
  // The callback holds references to the entry and the context; both live in this coroutine's
  // frame, which outlasts the wait.
  HookDisposition effective = co_await submit_local_clip(entry, ctx.mesh, disposition, push);
  // The clip is stored before its final disposition is known, so a swallowed one is deleted again.
  // The requested disposition is checked too, in case the submission returns another.
  if (effective == HookDisposition::kSwallow || disposition == HookDisposition::kSwallow) {
    (void)vault::delete_vault_clip_by_id(*paths, entry.clip_id);
  }

  // A desktop notice stands in for terminal output: it is shown only when stderr is not a
  // terminal.
  if ((c.captured || !o.file.empty()) && has_display && !o.quiet && !stderr_is_terminal()) {
    notify::notify_clip_sent("Copied", c.mime, c.payload, ctx.mesh);
  }
  if ((ctx.verbose || !o.file.empty()) && !o.quiet) {
    write_stderr(fmt::format("✓ Copied {} bytes ({}) to QuillFern [{}] ({}).\n", entry.payload_size_bytes, c.mime,
                             ctx.mesh, entry.clip_id.substr(0, 8)));
  }
  co_return Status{};
}

}  // namespace qf
