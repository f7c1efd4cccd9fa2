#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "cli/brief_pull/brief_pull.hpp"
#include "cli/clip_commands/commands.hpp"
#include "cli/clip_commands/paste_output.hpp"
#include "cli/clip_commands/terminal_io.hpp"
#include "cli/file_receiver/file_receiver.hpp"
#include "cli/file_receiver/out_mirrors.hpp"
#include "cli/clip_seams/clip_seams.hpp"
#include "desktop/clipboard/file_output.hpp"
#include "desktop/clipboard/window.hpp"
#include "desktop/clipboard/writer.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/format.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "desktop/input/synthesize.hpp"
#include "desktop/x11/xlib.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/notify/clip_notifications.hpp"

namespace qf {

namespace {

constexpr std::string_view kRemoteSentence =
    "Remote payload is not cached locally yet (origin peer offline or syncing). Open QuillFern on the source "
    "device to complete sync.";

bool is_local_origin(std::string_view origin_node_id, std::string_view local_peer_id) {
  std::string_view head = origin_node_id.substr(0, origin_node_id.find('@'));
  return eq_ignore_ascii_case(head, local_peer_id) || head == "node-local";
}

// Whole path components: /tmp/files-x is not inside /tmp/files.
bool path_is_inside(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto [di, pi] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  if (di == d.end()) return true;
  // A trailing separator leaves one empty component behind.
  return std::next(di) == d.end() && di->empty();
}

bool manifest_needs_fetch(std::string_view payload, bool local_origin) {
  auto sources = vault::parse_meta_manifest(payload);
  if (!sources) return true;
  if (local_origin) return false;
  auto files_dir = transfer_files_dir();
  for (const auto& src : *sources) {
    if (!files_dir || !path_is_inside(src, *files_dir)) return true;
  }
  return false;
}

bool injection_mode(const cli::Paste& o) {
  if (o.out || env_set_utf8("QUILLFERN_NO_KEYSTROKE")) return false;
  if (o.target_window) return true;
  return !stdin_is_terminal() && has_display_env() && !stdout_is_terminal() && !env_set_utf8("QUILLFERN_NO_INJECT") &&
         !env_set_utf8("CI");
}

bool typing_wanted(const cli::Paste& o) {
  if (o.type_direct) return true;
  auto v = env_raw("QUILLFERN_TYPE_DIRECT");
  if (!v || !is_valid_utf8(*v)) return false;
  std::string_view t = trim(*v);
  return t == "1" || eq_ignore_ascii_case(t, "true");
}

void run_tool(std::vector<std::string> argv, bool capture = false, std::string* out = nullptr) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdout_mode = capture ? StreamMode::kPipe : StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = std::chrono::seconds(5);
  auto r = run_process(spec);
  if (r && out) *out = std::move(r->out);
}

void refocus_window(const std::string& w) {
  std::string info;
  run_tool({"xwininfo", "-id", w}, true, &info);
  if (utf8_lossy(info).find("IsUnMapped") != std::string::npos) run_tool({"xdotool", "windowmap", "--sync", w});
  run_tool({"xdotool", "windowactivate", "--sync", w});
  run_tool({"xdotool", "windowfocus", "--sync", w});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string path_lines(const std::vector<fs::path>& paths, bool no_newline) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += '\n';
    out += paths[i].string();
  }
  if (!no_newline && !paths.empty()) out += '\n';
  return out;
}

// Files of a file clip: unpacked into the destination, or listed where they
// lie. A destination is the user's folder: its mode stays, nothing in it is
// replaced, and a taken name moves the entry to "name (n).ext".
std::optional<fs::path> unpack_target(const cli::Paste& o, bool injection) {
  if (o.out) return o.out;
  if (stdout_is_terminal() && !injection) return fs::path(".");
  return std::nullopt;
}

Result<std::vector<fs::path>> file_clip_paths(const cli::Paste& o, bool injection, std::string_view clip_id,
                                              std::string_view payload, const vault::PreparedCopies* prepared) {
  if (auto dest = unpack_target(o, injection)) {
    auto written = vault::unpack_payload_files(payload, *dest, vault::ExistingNames::kKeepAndRename, prepared);
    if (!written)
      return Error(fmt::format("File clip could not be unpacked into {}", dest->string()), std::move(written).error());
    write_stderr(fmt::format("[QuillFern] Saved {} item(s) to {}\n", written->size(), dest->string()));
    return std::move(*written);
  }
  QF_TRY(dir, transfer_file_path(clip_id));
  auto local = vault::resolve_clip_file_paths_in(payload, dir);
  if (!local) return Error("File clip could not be unpacked", std::move(local).error());
  return std::move(*local);
}

// A file clip that cannot be unpacked is an error, never saved as an opaque
// file; text that merely begins like a container is still text.
bool is_file_clip(const ClipOutput& out) { return out.mime == vault::kFilesMime || !out.mime.starts_with("text/"); }

bool is_directory_target(const fs::path& out) {
  const std::string& s = out.native();
  if (!s.empty() && (s.back() == '/' || s.back() == '\\')) return true;
  std::error_code ec;
  return fs::is_directory(out, ec);
}

// Whether a payload that begins with `head` is written as it is (not a
// container to unpack or a placeholder to report).
bool goes_out_unchanged(const cli::Paste& o, const std::vector<std::string>& mime_types, std::string_view head) {
  if (head.starts_with(vault::kRemotePlaceholderMagic) || head.starts_with(vault::kMetaManifestMagic)) return false;
  if (o.raw) return true;
  const bool files_mime = !mime_types.empty() && mime_types.front() == vault::kFilesMime;
  return !files_mime && !head.starts_with(vault::kFileBundleMagic);
}

}  // namespace

rt::Task<Status> run_paste_command(cli::Paste o, RunContext ctx) {
  auto paths = vault::prepare_vault_paths(ctx.mesh);
  if (!paths) co_return std::move(paths).error();
  const std::optional<std::string_view> ref =
      o.target ? std::optional<std::string_view>(*o.target) : std::nullopt;

  auto found = vault::load_clip_payload(*paths, ref);
  if (!found) co_return std::move(found).error();
  if (!found->has_value()) {
    co_await pull_from_peers_briefly(ctx.config_dir, ctx.mesh, *paths, kPastePullBudget);
    found = vault::load_clip_payload(*paths, ref);
    if (!found) co_return std::move(found).error();
  }

  const fs::path prefs_path = join(ctx.config_dir, "config.json");
  AppPreferences prefs = load_preferences_file(prefs_path).value_or(default_app_preferences());
  const std::string local_peer_id = ensure_local_peer_id(prefs, prefs_path);
  const bool injection = injection_mode(o);

  if (!found->has_value()) {
    if (injection) {
      notify::notify_desktop_with_icon("QuillFern", fmt::format("Vault [{}] is empty or requested clip not found.", ctx.mesh));
    }
    write_stderr(fmt::format("Error: Clipboard vault [{}] is empty or requested clip not found.\n", ctx.mesh));
    exit_process_now(1);
  }
  vault::StoredClipEntry entry = std::move((*found)->entry);
  // The plaintext stays in the vault's buffer (wiped when it goes) and
  // goes out from there: a copy of a 16 MiB file clip cost more than its
  // decryption. A payload fetched from a peer replaces it.
  vault::SecureBytes local_payload = std::move((*found)->payload);
  found = std::optional<vault::ClipPayload>{};
  std::string fetched_payload;
  std::string_view payload = vault::as_view(local_payload);

  const bool local_origin = is_local_origin(entry.origin_node_id, local_peer_id);
  const bool needs_fetch = payload.starts_with(vault::kRemotePlaceholderMagic) ||
                           (payload.starts_with(vault::kMetaManifestMagic) && manifest_needs_fetch(payload, local_origin));
  // Files fetched for a folder are written there as they arrive.
  std::optional<file_receiver::OutMirrors> mirrors;
  if (needs_fetch && !o.raw) {
    std::error_code ec;
    if (auto dest = unpack_target(o, injection); dest && fs::is_directory(*dest, ec)) mirrors.emplace(*dest);
  }
  const bool writes_clipboard =
      !env_set_utf8("QUILLFERN_NO_INJECT") && (o.target_window || !env_set_utf8("QUILLFERN_CONFIG_DIR"));
  // A fetched payload that only goes, unchanged, into the file --out names
  // is written there from the file it was received into (copied in the
  // kernel, or renamed), never read into memory.
  const bool out_from_file = o.out && !typing_wanted(o) && !injection && !o.target_window && !writes_clipboard &&
                             select_clip_output_text(entry.mime_types, {}, o.plain, o.raw || o.rich,
                                                     prefs.strip_rich_text_in_terminals, true)
                                 .passed.has_value();
  std::shared_ptr<file_receiver::ReceivedPayloadFile> fetched_file;
  if (needs_fetch) {
    auto fetched =
        co_await paste_file_clip_payload(ctx.mesh, *paths, entry, mirrors ? &*mirrors : nullptr, out_from_file);
    if (fetched && fetched->file && !goes_out_unchanged(o, entry.mime_types, fetched->file->head(16))) {
      // A container (files to unpack, a manifest, a placeholder) is read.
      auto bytes = fetched->file->read_all();
      fetched->file.reset();
      if (bytes) {
        fetched->bytes = std::move(*bytes);
      } else {
        fetched.reset();
      }
    }
    if (fetched) {
      fetched_payload = std::move(fetched->bytes);
      fetched_file = std::move(fetched->file);
      payload = fetched_payload;
      vault::drop_zeroizing_bytes(local_payload);
    } else if (mirrors) {
      mirrors->clear();  // nothing will name them: this paste ends with an error
    }
  }
  // A manifest from another device whose files were not fetched names paths
  // on that device: whatever lies at the same paths here is not the clip.
  const bool files_still_remote = !local_origin && payload.starts_with(vault::kMetaManifestMagic) &&
                                  manifest_needs_fetch(payload, false);
  if (payload.starts_with(vault::kRemotePlaceholderMagic) || files_still_remote) {
    write_stderr(fmt::format("Error: {}\n", kRemoteSentence));
    if (o.target_window) notify::notify_desktop_with_icon("QuillFern — Sync Pending", kRemoteSentence);
    exit_process_now(1);
  }

  // Every X request from here on (window lookups, the clipboard owner, the
  // modifier check, the keys) goes over one connection: opening one costs
  // more than all of them.
  std::optional<x11::DisplayScope> x_connection;
  if (env_set_utf8("DISPLAY") && (injection || o.target_window || writes_clipboard)) x_connection.emplace();

  const bool terminal = (o.target_window || injection) ? is_terminal_window(o.target_window) : true;
  ClipOutput out = select_clip_output_text(entry.mime_types, payload, o.plain, o.raw || o.rich,
                                           prefs.strip_rich_text_in_terminals, terminal);
  const auto name_hint = find_payload_marker_value(entry.mime_types, "x-qf-file:");

  if (o.touch || o.target_window) {
    auto bumped = vault::bump_clip_to_newest(*paths, entry.clip_id);
    if (bumped && bumped->has_value()) co_await load_node_state(ctx.mesh, std::move(**bumped));
  }

  if (writes_clipboard) {
    write_system_clipboard(entry.clip_id, out.bytes(), out.mime, entry.mime_types, o.target_window);
  }
  if (o.target_window && env_set_utf8("DISPLAY")) refocus_window(*o.target_window);

  if (typing_wanted(o)) {
    if (is_valid_utf8(out.bytes())) {
      wait_for_modifier_release();
      (void)input::synthesize_text_input(out.bytes());
    }
  } else if (injection) {
    send_paste_shortcut(o.target_window, [](std::string_view s) { input::send_key_shortcut(s); });
  }

  if (o.raw && !o.out) co_return write_stdout(out.bytes());

  if (!o.raw && (out.mime == vault::kFilesMime || out.bytes().starts_with(vault::kFileBundleMagic) ||
                 out.bytes().starts_with(vault::kMetaManifestMagic))) {
    auto files = file_clip_paths(o, injection, entry.clip_id, out.bytes(), mirrors ? &mirrors->finished() : nullptr);
    if (files) co_return write_stdout(path_lines(*files, o.no_newline));
    if (is_file_clip(out)) co_return std::move(files).error();
  }

  if (o.out) {
    fs::path written;
    // The user named this path: a failure says which.
    auto about_out = [&](Error cause) {
      return Error(fmt::format("Failed to write {}", quote_str(o.out->native())), std::move(cause));
    };
    if (fetched_file) {
      OutputFile from{fetched_file->fd(), fetched_file->size(), fetched_file->path(), fetched_file->movable()};
      Status done;
      if (is_directory_target(*o.out)) {
        auto w = write_clip_to_file(entry.clip_id, from, out.mime, name_hint, *o.out);
        if (w) written = std::move(*w);
        done = w ? Status{} : Status(std::move(w).error());
      } else {
        done = write_named_output_file(*o.out, from);
        written = *o.out;
      }
      if (from.moved) fetched_file->moved();
      if (!done) co_return about_out(std::move(done).error());
    } else if (is_directory_target(*o.out)) {
      auto w = write_clip_to_file(entry.clip_id, out.bytes(), out.mime, name_hint, *o.out);
      if (!w) co_return about_out(std::move(w).error());
      written = std::move(*w);
    } else {
      auto w = write_named_output_file(*o.out, out.bytes());
      if (!w) co_return about_out(std::move(w).error());
      written = *o.out;
    }
    write_stderr(fmt::format("[QuillFern] Saved to {}\n", written.string()));
    co_return write_stdout(written.string() + (o.no_newline ? "" : "\n"));
  }

  if (!out.mime.empty() && !out.mime.starts_with("text/")) {
    if (stdout_is_terminal() && !injection) {
      auto w = write_clip_to_file(entry.clip_id, out.bytes(), out.mime, name_hint, fs::path("."));
      if (w) {
        write_stderr(fmt::format("[QuillFern] Saved file to {}\n", w->string()));
        co_return write_stdout(w->string() + (o.no_newline ? "" : "\n"));
      }
    }
    co_return write_stdout(out.bytes());
  }

  LineEndingOptions le{o.normalize, o.lf, o.crlf, o.no_newline};
  co_return write_stdout(format_pasted_text(out.bytes(), le));
}

}  // namespace qf
