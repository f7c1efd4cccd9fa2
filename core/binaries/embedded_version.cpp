/*
 * Finds the program version held in an executable's bytes without running it.
 * `read_binary_version` answers from a cache while size and modification time are unchanged, and
 * otherwise reads the file and passes it to `scan_binary_version`. That tries the text markers
 * first, each over the whole data, and then the UTF-16 product strings. The first well-formed
 * version ends the search.
 */
#include "core/binaries/embedded_version.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <unordered_map>

#include "core/base/fs.hpp"

namespace qf::binaries {

namespace {

using namespace std::string_view_literals;

// Files above this are not ours: nothing is read.
constexpr uint64_t kReadCap = 512ull << 20;
constexpr size_t kMaxRun = 16;

// Tried in this order, so a hit for an earlier marker wins even if a later marker's text stands
// nearer the start of the file.
constexpr std::array<std::string_view, 5> kMarkers = {"quillfern "sv, "QuillFern v"sv, "\"quillfern/"sv,
                                                      "\"QuillFern.Core/"sv, "\"quillfern-desktop/"sv};

// "QuillFern" and "ProductVersion", each with its terminating U+0000, in
// UTF-16 little-endian.
constexpr std::string_view kProductNeedle = "Q\0u\0i\0l\0l\0F\0e\0r\0n\0\0\0"sv;
constexpr std::string_view kVersionNeedle = "P\0r\0o\0d\0u\0c\0t\0V\0e\0r\0s\0i\0o\0n\0\0\0"sv;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Three non-empty groups of digits.
bool three_groups(std::string_view run) {
  size_t a = run.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = run.find('.', a + 1);
  if (b == std::string_view::npos || run.find('.', b + 1) != std::string_view::npos) return false;
  return all_digits(run.substr(0, a)) && all_digits(run.substr(a + 1, b - a - 1)) && all_digits(run.substr(b + 1));
}

// Looks for the marker followed directly by a version such as "0.14.0". A hit without one, as in
// "quillfern 1.2", does not end the scan, which goes on behind that marker. The 5 is the length of
// the shortest version, "0.0.0".
std::optional<std::string> marker_scan(std::string_view data, std::string_view marker) {
  size_t pos = 0;
  while (data.size() >= pos + marker.size() + 5) {
    size_t at = data.find(marker, pos);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + marker.size();
    size_t end = start;
    while (end < data.size() && end - start < kMaxRun && ((data[end] >= '0' && data[end] <= '9') || data[end] == '.'))
      ++end;
    std::string_view run = data.substr(start, end - start);
    if (run.size() >= 5 && three_groups(run)) return std::string(run);
    pos = start;
  }
  return std::nullopt;
}

std::optional<std::string> resource_scan(std::string_view data) {
  if (data.size() < 60) return std::nullopt;
  size_t pos = 0;
  for (;;) {
    size_t p = data.find(kProductNeedle, pos);
    if (p == std::string_view::npos) return std::nullopt;
    size_t window_end = std::min(p + 84, data.size());
    std::string_view window = data.substr(0, window_end);
    // The name needle is 20 bytes long, so the search for the key starts right behind it. The key
    // has to lie wholly inside the window, but the digits after it may run past its end.
    size_t v = window.find(kVersionNeedle, p + 20);
    if (v != std::string_view::npos) {
      size_t e = v + kVersionNeedle.size();
      while (e + 1 < data.size() && data[e] == '\0' && data[e + 1] == '\0') e += 2;
      std::string text;
      // In UTF-16 little-endian an ASCII character is its own byte followed by a zero, so a pair
      // with another second byte ends the text.
      while (e + 1 < data.size() && text.size() < kMaxRun && data[e + 1] == '\0' &&
             ((data[e] >= '0' && data[e] <= '9') || data[e] == '.')) {
        text.push_back(data[e]);
        e += 2;
      }
      // The first three of at least three groups: a build number is dropped.
      std::array<std::string_view, 3> parts;
      std::string_view rest = text;
      bool ok = true;
      for (size_t i = 0; i < 3 && ok; ++i) {
        size_t dot = rest.find('.');
        parts[i] = rest.substr(0, dot);
        ok = all_digits(parts[i]) && (i == 2 || dot != std::string_view::npos);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
      }
      if (ok) return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
    }
    if (p + 80 > data.size()) return std::nullopt;
    pos = p + 20;
  }
}

struct Cached {
  uint64_t size = 0;
  int64_t sec = 0, nsec = 0;
  // None is a remembered answer too: an unchanged file that was scanned and held no version is not
  // read again.
  std::optional<std::string> version;
};
std::mutex g_mu;
std::unordered_map<std::string, Cached> g_cache;

}  // namespace

std::optional<std::string> scan_binary_version(std::string_view bytes) {
  for (auto marker : kMarkers)
    if (auto v = marker_scan(bytes, marker)) return v;
  return resource_scan(bytes);
}

std::optional<std::string> read_binary_version(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Cached stamp{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::nullopt};
  {
    std::lock_guard lock(g_mu);
    auto it = g_cache.find(path.native());
    if (it != g_cache.end() && it->second.size == stamp.size && it->second.sec == stamp.sec &&
        it->second.nsec == stamp.nsec)
      return it->second.version;
  }
  if (stamp.size > kReadCap) return std::nullopt;
  auto bytes = read_file_capped(path, kReadCap);
  if (!bytes) return std::nullopt;
  stamp.version = scan_binary_version(*bytes);
  // The stamp read before the bytes: a file that changed meanwhile is read
  // again by the next call.
  std::lock_guard lock(g_mu);
  g_cache[path.native()] = stamp;
  return stamp.version;
}

}  // namespace qf::binaries
