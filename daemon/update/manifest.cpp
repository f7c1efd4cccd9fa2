/*
 * Turns a binary manifest into compact JSON and computes SHA-256 digests of files. Digests are
 * kept in a process-wide map, guarded by g_mu, so an unchanged file is not read again. The two
 * functions do not call each other.
 */
#include "daemon/update/manifest.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "core/base/json.hpp"

namespace qf::update {

namespace {

struct DigestEntry {
  uint64_t size = 0;
  // Seconds and nanoseconds; empty when the nanoseconds were out of range. Two empty values
  // compare equal, so the size alone then decides whether the entry holds.
  std::optional<std::pair<int64_t, int64_t>> mtime;
  std::string digest;
};

std::mutex g_mu;
std::unordered_map<std::string, DigestEntry> g_cache;

// High half first, leading zeros kept: byte 0x0a gives "0a", and a 32-byte digest gives 64
// characters.
std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

}  // namespace

Result<std::string> serialize_binary_manifest(const BinaryManifest& m) {
  json::Json j = json::Json::object();
  j["version"] = m.version;
  j["platform"] = m.platform;
  j["timestamp_ms"] = m.timestamp_ms;
  json::Json bins = json::Json::object();
  for (const auto& [key, info] : m.binaries) {
    json::Json b = json::Json::object();
    b["name"] = info.name;
    b["size"] = info.size;
    b["sha256"] = info.sha256;
    bins[key] = std::move(b);
  }
  j["binaries"] = std::move(bins);
  // An absent optional leaves its key out entirely instead of writing null.
  if (m.android_apk_sha256) j["android_apk_sha256"] = *m.android_apk_sha256;
  if (m.android_apk_size) j["android_apk_size"] = *m.android_apk_size;
  try {
    return json::compact(j);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// The lock covers only the lookup and the store, not the reading, so a large file does not hold up
// other callers. Two threads may therefore hash the same file at once; the later store replaces
// the earlier one.
Result<std::pair<uint64_t, std::string>> file_sha256_cached(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::last_os_error();
  std::optional<std::pair<int64_t, int64_t>> mtime;
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) mtime.emplace(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  {
    std::lock_guard lock(g_mu);
    auto it = g_cache.find(path.native());
    if (it != g_cache.end() && it->second.size == size && it->second.mtime == mtime)
      return std::pair{size, it->second.digest};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::string buf(65536, '\0');
  uint64_t hashed = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      Error e = Error::last_os_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
    hashed += static_cast<uint64_t>(n);
  }
  ::close(fd);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string hex = to_hex(digest, sizeof(digest));
  {
    std::lock_guard lock(g_mu);
    // Stores the count of bytes hashed, not the size from stat, together with the time read before
    // hashing. If the file grew from 100 to 120 bytes in between, the entry says 120 with the old
    // time, and a newer time makes the next lookup hash again.
    g_cache[path.native()] = DigestEntry{hashed, mtime, hex};
  }
  return std::pair{hashed, hex};
}

}  // namespace qf::update
