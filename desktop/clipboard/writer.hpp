#pragma once
// Putting a clip on the desktop clipboard (and text on the primary
// selection) through wl-copy or xclip, in a form the receiving application
// accepts: files as file lists, images as PNG, other content as a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

void write_system_clipboard(std::string_view clip_id, std::string_view payload, std::string_view mime,
                            const std::vector<std::string>& mime_list,
                            const std::optional<std::string>& target_window);

void put_file_list_on_clipboard(const std::vector<std::filesystem::path>& paths,
                                const std::optional<std::string>& target_window);

void clear_system_clipboard();

// The payload as PNG through the first converter that manages (python3 with
// GdkPixbuf, magick, convert, ffmpeg); a PNG is returned unchanged.
std::optional<std::string> convert_to_png(std::string_view payload);

}  // namespace qf
