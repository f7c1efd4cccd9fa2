/*
 * Pastes one stored clip: loads it, fetches its files when they lie on another device, fills the
 * clipboard, then writes files or text. The payload's leading magic and the first MIME type pick
 * the route. Standard output carries only the result, either paths or text, while notes go to
 * standard error, so a pipeline can read the output directly.
 */
#include "cli/history/chosen_paste.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cli/clip_seams/clip_seams.hpp"
#include "desktop/clipboard/file_output.hpp"
#include "desktop/clipboard/writer.hpp"
#include "cli/history/listing.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/format.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/store.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetaMagic = "QFMETA1\n";
constexpr std::string_view kRemoteMagic = "QFREMOT1";
constexpr std::string_view kBundleMagic = "QFFILES1";
constexpr std::string_view kFilesMime = "application/x-quillfern-files";

// Each magic above is exactly 8 bytes, which is the length the size test relies on.
bool has_magic(std::string_view payload, std::string_view magic) {
  return payload.size() >= 8 && payload.substr(0, magic.size()) == magic;
}

Status write_all_stdout(std::string_view bytes) {
  // write may accept only part of the bytes, so the loop drops what went out and continues. An
  // interrupted call is retried; any other error ends the output midway.
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os_error();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string current_dir_text() {
  // The error_code overload keeps a removed working directory from throwing; "." then stands in.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace

bool all_paths_inside(const std::vector<fs::path>& paths, const fs::path& dir) {
  // The comparison is purely lexical: ".." is folded but links are not resolved. With dir /a/b,
  // /a/b/c is inside, while /a/bc and /a/b/../c are not. An empty list counts as inside, and so
  // does dir itself.
  fs::path base = dir.lexically_normal();
  for (const auto& p : paths) {
    fs::path n = p.lexically_normal();
    auto bi = base.begin(), pi = n.begin();
    for (; bi != base.end() && pi != n.end(); ++bi, ++pi) {
      if (bi->empty()) continue;  // a trailing separator
      if (*bi != *pi) return false;
    }
    // The path ended before the directory did, as /a does against /a/b.
    if (bi != base.end() && !bi->empty()) return false;
  }
  return true;
}

rt::Task<Status> paste_chosen_clip(fs::path config_dir, std::string mesh, vault::VaultPaths paths,
                                   std::string clip_id) {
  auto loaded = vault::load_clip_payload(paths, clip_id);
  if (!loaded) co_return std::move(loaded).error();
  if (!*loaded) co_return Status{};  // deleted meanwhile
  vault::StoredClipEntry entry = (*loaded)->entry;
  // Copied out because a successful fetch replaces it.
  std::string payload(vault::as_view((*loaded)->payload));

  fs::path prefs_path = join(config_dir, "config.json");
  AppPreferences prefs = load_preferences_file(prefs_path).value_or(default_app_preferences());
  std::string local_id = ensure_local_peer_id(prefs, prefs_path);
  bool local = is_local_origin(entry.origin_node_id, local_id);

  // An unreadable manifest always asks for a fetch. A readable one from this device never does;
  // one from elsewhere is settled only when all its paths lie in the transfer directory.
  auto manifest_needs_fetch = [](std::string_view p, bool local_origin) {
    auto sources = vault::parse_meta_manifest(p);
    if (!sources) return true;
    if (local_origin) return false;
    auto received = transfer_files_dir();
    return !received || !all_paths_inside(*sources, *received);
  };
  bool fetch = has_magic(payload, kMetaMagic) && manifest_needs_fetch(payload, local);
  if (has_magic(payload, kRemoteMagic) || fetch) {
    // A failed fetch leaves the payload as it was, and the check below decides whether it can
    // still be pasted.
    if (auto fetched = co_await paste_file_clip(mesh, paths, entry)) payload = std::move(*fetched);
  }
  // A manifest from another device whose files were not fetched names paths
  // on that device: whatever lies at the same paths here is not the clip.
  bool files_still_remote = !local && has_magic(payload, kMetaMagic) && manifest_needs_fetch(payload, false);
  if (has_magic(payload, kRemoteMagic) || files_still_remote) {
    err("Error: Remote payload is not cached locally yet (origin peer offline or syncing). Open QuillFern on the "
        "source device to complete sync.\n");
    // Stops before the clipboard call, so a remote marker is not pasted as if it were content.
    exit_process_now(1);
  }

  std::string mime = entry.mime_types.empty() ? "text/plain" : entry.mime_types.front();
  auto file_name = find_payload_marker_value(entry.mime_types, "x-qf-file:");
  // Runs before any file is written, so an error returned further down comes after the clipboard
  // call.
  write_system_clipboard(entry.clip_id, payload, mime, entry.mime_types, std::nullopt);

  // The magic counts even under a text MIME type. If unpacking then fails, a text clip falls
  // through and is printed, while other types report the error.
  if (mime == kFilesMime || has_magic(payload, kBundleMagic) || has_magic(payload, kMetaMagic)) {
    // The working directory is the user's: its mode stays and nothing in it
    // is replaced; a taken name moves the entry to "name (n).ext".
    auto written = vault::unpack_payload_files(payload, ".", vault::ExistingNames::kKeepAndRename);
    if (written) {
      err(fmt::format("[QuillFern] Saved {} item(s) to {}\n", written->size(), current_dir_text()));
      std::string lines;
      for (const auto& p : *written) lines += p.string() + "\n";
      co_return write_all_stdout(lines);
    }
    // Text that merely begins like a container is still text.
    if (mime == kFilesMime || !mime.starts_with("text/"))
      co_return Error(fmt::format("File clip could not be unpacked into {}", current_dir_text()),
                      std::move(written).error());
  }
  // Text types and an empty type skip this and are printed below.
  if (!mime.empty() && !mime.starts_with("text/")) {
    auto path = write_clip_to_file(entry.clip_id, payload, mime, file_name, ".");
    if (!path) co_return std::move(path).error();
    err(fmt::format("[QuillFern] Saved file to {}\n", path->string()));
    co_return write_all_stdout(path->string() + "\n");
  }
  std::string text = utf8_lossy(payload);
  // Output ends with a line break: "a" becomes "a\n", "a\n" stays, and an empty clip prints one
  // newline.
  if (text.empty() || (text.back() != '\n' && text.back() != '\r')) text += '\n';
  co_return write_all_stdout(text);
}

}  // namespace qf
