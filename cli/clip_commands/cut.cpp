#include <fmt/format.h>

#include "cli/clip_commands/commands.hpp"
#include "cli/clip_commands/terminal_io.hpp"
#include "cli/clip_seams/clip_seams.hpp"
#include "desktop/clipboard/packing.hpp"
#include "desktop/clipboard/window.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/content_sniff.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/store.hpp"
#include "desktop/input/synthesize.hpp"
#include "desktop/notify/clip_notifications.hpp"

namespace qf {

namespace {

Error transfer_limit_error() {
  return Error(fmt::format("Selected files exceed maximum mesh transfer size ({} MB)", kMaxTransferBytes >> 20));
}

// True when packing would leave something out that removing the sources
// would destroy: a link or a special file below a selected directory (the
// packer skips them), or a selected path that is neither a file nor a
// directory. Missing paths are neither packed nor removed.
bool selection_has_unpackable_entries(const std::vector<fs::path>& files) {
  for (const auto& p : files) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || st.type() == fs::file_type::not_found) continue;
    if (fs::is_regular_file(st)) continue;
    if (!fs::is_directory(st)) return true;
    fs::recursive_directory_iterator it(p, fs::directory_options::none, ec);
    if (ec) return true;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return true;
      auto t = it->symlink_status(ec).type();
      if (ec || (t != fs::file_type::regular && t != fs::file_type::directory)) return true;
    }
    if (ec) return true;
  }
  return false;
}

void remove_sources(const std::vector<fs::path>& files) {
  for (const auto& p : files) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      fs::remove_all(p, ec);
    } else if (fs::exists(p, ec)) {
      fs::remove(p, ec);
    }
  }
}

}  // namespace

rt::Task<Status> run_cut_command(cli::Cut o, RunContext ctx) {
  const bool has_display = has_display_env();
  std::string payload;
  std::string mime;
  std::vector<std::string> markers;
  bool captured = false;

  std::error_code ec;
  // A FIFO or a device would block the read: only a regular file (or a path
  // that turns out unreadable) is read whole; anything else goes to the packer.
  const auto single_type = o.file.size() == 1 ? fs::status(o.file.front(), ec).type() : fs::file_type::none;
  if (o.file.size() == 1 && (single_type == fs::file_type::regular || single_type == fs::file_type::not_found)) {
    const fs::path& path = o.file.front();
    // Read whole, but never more than one clip may carry to the peers.
    auto data = read_file_capped(path, kMaxTransferBytes);
    if (!data) {
      if (data.error().os_code == EFBIG) co_return transfer_limit_error();
      co_return Error(fmt::format("Failed to read file: {}", path.string()), std::move(data).error());
    }
    payload = std::move(*data);
    mime = o.mime;
    if (o.mime == "text/plain") {
      mime = guess_mime_from_extension(path.string());
      if (mime == "application/octet-stream") {
        if (auto sniffed = sniff_image_mime(payload)) mime = *sniffed;
      }
    }
    const std::string name = path.filename().string();
    if (is_valid_utf8(name) && !trim(name).empty()) markers.push_back("x-qf-file:" + std::string(trim(name)));
  } else if (!o.file.empty()) {
    auto bundle = pack_selection_files(o.file);
    if (!bundle) co_return Error("Failed to pack files/directories for cut", std::move(bundle).error());
    // The sources are deleted after the store: anything the bundle does not
    // hold would be lost for good.
    if (bundle->truncated || selection_has_unpackable_entries(o.file)) {
      co_return Error(fmt::format(
          "Selected files exceed what one cut can carry ({} regular files; links and special files are not "
          "packed); nothing was removed",
          kBundleEntryLimit));
    }
    payload = std::move(bundle->bytes);
    mime = std::string(vault::kFilesMime);
  } else if (o.text) {
    payload = *o.text;
    mime = o.mime;
  } else {
    auto sel = capture_active_selection(true, [](std::string_view s) { input::send_key_shortcut(s); });
    if (!sel) co_return std::move(sel).error();
    payload = std::move(sel->data);
    mime = std::move(sel->mime);
    captured = true;
  }

  if (payload.empty()) {
    write_stderr("Error: Nothing to cut (selection was empty).\n");
    exit_process_now(1);
  }

  std::optional<std::string> label;
  if (captured) {
    std::string l = detect_source_app_label();
    if (!trim(l).empty()) label = std::move(l);
  }
  auto paths = vault::prepare_vault_paths(ctx.mesh);
  if (!paths) co_return std::move(paths).error();
  auto stored = (mime == "text/rtf" || mime == "text/html")
                    ? vault::store_rich_text_clip(*paths, payload, mime, std::nullopt, o.pin, label, markers)
                    : vault::store_clip_in_vault(*paths, payload, mime, o.pin, label, markers);
  if (!stored) co_return std::move(stored).error();

  co_await load_node_state(ctx.mesh, *stored);
  remove_sources(o.file);

  if ((captured || !o.file.empty()) && has_display && !o.quiet && !stderr_is_terminal()) {
    notify::notify_clip_sent("Cut", mime, payload, ctx.mesh);
  }
  if ((ctx.verbose || !o.file.empty()) && !o.quiet) {
    write_stderr(fmt::format("✓ Cut {} bytes ({}) to QuillFern [{}] ({}).\n", stored->payload_size_bytes, mime,
                             ctx.mesh, stored->clip_id.substr(0, 8)));
  }
  co_return Status{};
}

}  // namespace qf
