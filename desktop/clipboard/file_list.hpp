#pragma once
// File lists as desktop applications exchange them: file:// URIs for file
// managers, plain paths for terminals.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// The local paths named by a file-list text that exist on this device. Blank
// lines, comments and the "copy"/"cut" operation line are skipped.
std::vector<std::filesystem::path> existing_paths_in_file_list(std::string_view text);

// "file://" and the absolute path, every byte outside [A-Za-z0-9-./:@_~]
// percent-encoded.
std::string file_uri_for_path(const std::filesystem::path& path);

// "copy\nfile:///a\nfile:///b" (x-special/gnome-copied-files).
std::string gnome_copied_files_text(const std::vector<std::filesystem::path>& paths);
// "file:///a\r\nfile:///b\r\n" (text/uri-list).
std::string uri_list_text(const std::vector<std::filesystem::path>& paths);
// "/a\n/b" for terminals and the primary selection.
std::string plain_path_list(const std::vector<std::filesystem::path>& paths);

}  // namespace qf
