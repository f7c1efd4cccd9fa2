/*
 * Computes SHA-256 digests as lower-case hex and remembers those of files. `file_sha256_cached`
 * takes the file's stamp, looks in `g_cache`, and only on a miss reads the file and stores the new
 * digest. `g_mu` guards the cache but is not held while reading, so two threads may hash the same
 * file at once, and the later result stays.
 */
#include "core/binaries/digest.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <unordered_map>

namespace qf::binaries {

namespace {

struct DigestEntry {
  uint64_t size = 0;
  std::optional<std::pair<int64_t, int64_t>> mtime;
  std::string digest;
};

std::mutex g_mu;
std::unordered_map<std::string, DigestEntry> g_cache;

constexpr size_t kPiece = 65536;

}  // namespace

std::string to_hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(digest, sizeof digest);
}

Result<std::pair<uint64_t, std::string>> file_sha256_cached(const std::filesystem::path& path) {
  struct stat st;
  // The stamp is taken before the bytes are read. If the file is changed meanwhile, the digest is
  // stored under the old modification time, and the next call, seeing the new one, hashes again.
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
  std::string buf(kPiece, '\0');
  uint64_t hashed = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      Error e = Error::last_os_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(n));
    hashed += static_cast<uint64_t>(n);
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string hex = to_hex(digest, sizeof digest);
  {
    std::lock_guard lock(g_mu);
    // Keyed by the path as written, so two spellings of one file have separate entries.
    g_cache[path.native()] = DigestEntry{hashed, mtime, hex};
  }
  return std::pair{hashed, hex};
}

}  // namespace qf::binaries
