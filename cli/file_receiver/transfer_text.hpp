#pragma once
// What a transfer writes for people (progress, pause and completion lines on
// standard error) and for the vault (the manifest of the received files).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qf::file_receiver {

// The one file an origin offers for a clip that holds no file list.
inline constexpr std::string_view kBlobEntryName = "__blob__";

struct ReceivedFile {
  std::string name;  // the manifest's entry name
  std::string path;  // where it lies now
  uint64_t size = 0;
};

// already × 100 / total, at most 100 (100 for an empty total).
double transfer_percent(uint64_t already, uint64_t total);

// "\r[QuillFern] [Resumed] Downloading a.bin (1/2):  40.0% (4.0 MB / 10.0 MB) @ 2.0 MB/s   "
std::string progress_line(bool resumed, std::string_view file_name, size_t number, size_t count, uint64_t already,
                          uint64_t total, uint64_t speed);
std::string pause_line(uint64_t already, uint64_t total);
std::string complete_line(uint64_t total, size_t files);

// "QFMETA1\n", the total, then "size\tname\tpath\n" per file; CR, LF and TAB
// in names and paths become spaces.
std::string result_manifest(uint64_t total, const std::vector<ReceivedFile>& files);

}  // namespace qf::file_receiver
