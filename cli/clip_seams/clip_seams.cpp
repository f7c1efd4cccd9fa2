#include "cli/clip_seams/clip_seams.hpp"

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include <unistd.h>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/vault/references.hpp"

namespace qf {

rt::Task<HookDisposition> apply_clip_hooks(vault::StoredClipEntry entry, std::string mesh, std::string,
                                           std::optional<HookDisposition> requested) {
  HookDisposition d = requested.value_or(HookDisposition::kKeep);
  if (d == HookDisposition::kSwallow) {
    if (auto paths = vault::prepare_vault_paths(mesh)) {
      (void)vault::delete_vault_clips_by_ref(*paths, {entry.clip_id});
    }
  }
  co_return d;
}

rt::Task<std::optional<std::string>> paste_file_clip(std::string mesh, vault::VaultPaths paths,
                                                    vault::StoredClipEntry entry) {
  file_receiver::ReceiverSeams seams;
  seams.notify = [](std::string_view title, std::string_view body) {
    notify_desktop(title, body, install_app_icon());
  };
  seams.write_status = [](std::string_view text) { (void)write_all_fd(STDERR_FILENO, text); };
  co_return co_await file_receiver::fetch_clip_from_peers(std::move(mesh), std::move(paths), std::move(entry),
                                                          std::move(seams));
}

void notify_clip_sent(std::string_view, std::string_view, std::string_view, std::string_view) {}
void notify_desktop_with_icon(std::string_view title, std::string_view body) {
  notify_desktop(title, body, install_app_icon());
}
void notify_desktop(std::string_view, std::string_view, const std::filesystem::path&) {}
std::filesystem::path install_app_icon() { return {}; }

Result<std::string> synthesize_text_input(std::string_view) {
  return Error("No keystroke synthesis backend is available");
}

void send_key_shortcut(std::string_view) {}

Result<std::string> render_qr_svg(std::string_view text) {
  try {
    const auto qr = qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    constexpr int border = 4;
    const int size = qr.getSize();
    std::string path;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (qr.getModule(x, y)) path += fmt::format("M{},{}h1v1h-1z ", x + border, y + border);
      }
    }
    if (!path.empty()) path.pop_back();
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 {0} {0}\" stroke=\"none\">\n"
        "\t<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n"
        "\t<path d=\"{1}\" fill=\"#000000\"/>\n"
        "</svg>\n",
        size + 2 * border, path);
  } catch (const std::exception& e) {
    return Error(fmt::format("Failed to render QR code: {}", e.what()));
  }
}

}  // namespace qf
