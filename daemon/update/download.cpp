/*
 * Downloads a binary from a peer into a resumable part file and hands back its path and bytes once
 * they pass the checks. Each request tries the peer's binary channel first and plain HTTP second,
 * and asks for this platform's build before the bare name. With a known size the file grows range
 * by range, and a later call continues where an interrupted one stopped. With an unknown size
 * everything is collected in memory and written at the end. Size, digest and file header are
 * checked against what is really on disk before a ranged download counts as done.
 */
#include "daemon/update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/text.hpp"
#include "core/binaries/artifacts.hpp"
#include "core/binaries/digest.hpp"
#include "core/binaries/peer_probe.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/vault/seal.hpp"
#include "daemon/update/file_range.hpp"

namespace qf::update {

namespace {

namespace fs = std::filesystem;
using binaries::kOwnPlatform;
using binaries::sha256_hex;

constexpr uint64_t kRangeMs = 20000;
constexpr uint64_t kWholeMs = 60000;
constexpr size_t kRangeCap = rpc::k128MiB;
constexpr size_t kWholeCap = rpc::k128MiB;
// The file is read back whole to be verified: a size no build comes near is
// refused before anything is fetched.
constexpr uint64_t kLargestBinary = 1ull << 30;

std::string debug_path(const fs::path& p) { return quote_str(p.native()); }

// ASCII only and independent of the locale, as the text becomes part of a file name. Empty text
// passes, so the caller handles it first.
bool alnum(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

rt::Task<Result<std::string>> http_get(std::string host, uint16_t port, const tls::PeerPin& pin, std::string path,
                                       uint64_t ms) {
  auto body = co_await peer_http_request(std::move(host), port, pin, std::move(path), ms);
  if (!body) co_return Error("The peer did not answer the request");
  co_return std::move(*body);
}

// Appends to the partial file (created 0600 when missing, never through a
// link at its last component).
Status append_part(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::last_os_error();
  // The result is held until the descriptor is closed, so a failed write does not leak it.
  Status w = write_all_fd(fd, bytes);
  ::close(fd);
  return w;
}

// Goes from the most specific request to the plainest. An empty body to the platform request
// counts as no answer, so the request without a platform still gets its turn.
rt::Task<Result<std::string>> fetch_whole(std::string host, uint16_t port, tls::PeerPin pin, std::string name) {
  std::vector<std::string> ids{fmt::format("__binary__:{}:{}", name, kOwnPlatform), fmt::format("__binary__:{}", name)};
  auto pulled = co_await binaries::pull_binary_bytes(host, port, pin, rpc::kUpdateBinaryChannel, std::move(ids), 0, kWholeCap);
  if (pulled) co_return std::move(*pulled);
  std::string with_platform = fmt::format("/api/binaries/{}?platform={}", name, kOwnPlatform);
  auto body = co_await peer_http_request(host, port, pin, with_platform, kWholeMs);
  if (body && !body->empty()) co_return std::move(*body);
  co_return co_await http_get(host, port, pin, fmt::format("/api/binaries/{}", name), kWholeMs);
}

}  // namespace

// The digest's first 16 characters keep the parts of different builds apart, so a resumed download
// does not join two of them. A digest with other characters, such as a slash, is hashed first and
// cannot change the path.
std::string part_file_name(std::string_view name, std::string_view sha) {
  std::string tag;
  if (sha.empty()) tag = "latest";
  else if (std::string_view head = sha.substr(0, 16); alnum(head)) tag = std::string(head);
  else tag = sha256_hex(sha).substr(0, 16);
  return fmt::format("{}-{}-{}.part", name, kOwnPlatform, tag);
}

Status check_executable_header(std::string_view b) {
  if (b.size() < 1024) return Error(fmt::format("Binary file too small ({} bytes)", b.size()));
  // "\x7f" stands apart from "ELF" because the E would otherwise be read as another hex digit. The
  // other four are Mach-O, 32 and 64 bit, each in both byte orders.
  static constexpr std::string_view kMagics[] = {"\x7f" "ELF", "\xce\xfa\xed\xfe", "\xfe\xed\xfa\xce",
                                                 "\xcf\xfa\xed\xfe", "\xfe\xed\xfa\xcf"};
  for (auto m : kMagics)
    if (b.substr(0, 4) == m) return {};
  return Error("Downloaded file does not match target platform executable header");
}

Status check_downloaded_content(std::string_view name, std::string_view bytes) {
  if (name.ends_with(".apk")) {
    if (bytes.size() < 1024) return Error(fmt::format("APK file too small ({} bytes)", bytes.size()));
    // An APK is a ZIP archive, which starts with the signature of its first entry.
    if (bytes.substr(0, 4) != std::string_view("PK\x03\x04", 4))
      return Error("Downloaded APK does not have ZIP/APK signature");
    return {};
  }
  return check_executable_header(bytes);
}

// The channel request carries the offset both in the ids and as an argument. The HTTP fallbacks
// carry it in the query, and an empty body to the first leads to the second.
rt::Task<Result<std::string>> fetch_binary_range(std::string host, uint16_t port, tls::PeerPin pin, std::string name,
                                                 uint64_t offset, uint64_t length) {
  std::vector<std::string> ids{fmt::format("__binary__:{}:{}:chunk:{}:{}", name, kOwnPlatform, offset, length),
                               fmt::format("__binary__:{}:chunk:{}:{}", name, offset, length)};
  auto pulled =
      co_await binaries::pull_binary_bytes(host, port, pin, rpc::kUpdateRangeChannel, std::move(ids), offset, kRangeCap);
  if (pulled) co_return std::move(*pulled);
  std::string with_platform =
      fmt::format("/api/binaries/{}?platform={}&offset={}&length={}", name, kOwnPlatform, offset, length);
  auto body = co_await peer_http_request(host, port, pin, with_platform, kRangeMs);
  if (body && !body->empty()) co_return std::move(*body);
  co_return co_await http_get(host, port, pin, fmt::format("/api/binaries/{}?offset={}&length={}", name, offset, length),
                              kRangeMs);
}

// Works without knowing the size: a range shorter than `kRangeBytes` is the last one. A file of
// two and a half ranges takes three requests.
rt::Task<Result<std::string>> fetch_binary_from_peer(std::string host, uint16_t port, tls::PeerPin pin, std::string name) {
  auto first = co_await fetch_binary_range(host, port, pin, name, 0, kRangeBytes);
  if (first) {
    std::string collected = std::move(*first);
    if (collected.size() < kRangeBytes) co_return collected;
    for (;;) {
      auto next = co_await fetch_binary_range(host, port, pin, name, collected.size(), kRangeBytes);
      // A file that is an exact multiple of the range size has no short last range, so an empty or
      // failed answer also ends it. The result can therefore be shorter than the file, and a
      // caller that knows the size or digest has to compare it.
      if (!next || next->empty()) co_return collected;
      // A peer that keeps answering full ranges is still bounded by what a
      // binary may weigh.
      if (next->size() > kWholeCap - std::min(collected.size(), kWholeCap))
        co_return Error("The peer sent more than a binary may hold");
      bool last = next->size() < kRangeBytes;
      collected += *next;
      if (last) co_return collected;
    }
  }
  // Reached only when the very first range failed, so nothing collected is thrown away.
  co_return co_await fetch_whole(std::move(host), port, std::move(pin), std::move(name));
}

rt::Task<Result<Downloaded>> download_to_part_file(std::string host, uint16_t port, tls::PeerPin pin, fs::path dir,
                                                   std::string name,
                                                   std::string sha, uint64_t size) {
  if (auto s = ensure_private_dir(dir); !s) co_return std::move(s).error();
  if (size > kLargestBinary) co_return Error(fmt::format("Refusing to download '{}' of {} bytes", name, size));
  const fs::path path = dir / part_file_name(name, sha);
  // Without an expected digest any bytes match; hex digits compare in either case.
  auto digest_matches = [&](std::string_view bytes) {
    return sha.empty() || eq_ignore_ascii_case(sha256_hex(bytes), sha);
  };
  uint64_t offset = 0;
  struct stat st;
  // lstat looks at the link itself, where stat would report the file it points to.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      co_return Error(fmt::format("Refusing to use symlinked .part file at {}", debug_path(path)));
    const uint64_t have = static_cast<uint64_t>(st.st_size);
    // A complete file from an earlier run is checked again in full and returned without asking the
    // peer; if it fails, it is removed and fetched anew.
    if (size > 0 && have == size) {
      auto whole = read_file_range(path, 0, std::nullopt);
      if (whole && whole->size() == size && digest_matches(*whole) && check_downloaded_content(name, *whole)) {
        Downloaded done(path, std::move(*whole));
        co_return done;
      }
      ::unlink(path.c_str());
    } else if (have > 0 && have < size) {
      // With a size of 5000, a part of 3000 bytes and a good header resumes at 3000. A part of 600
      // is too short for the header check and resumes at 600. One of 6000 falls to the branch
      // below and is removed.
      auto head = read_file_range(path, 0, 1024);
      if (!head || (head->size() == 1024 && !check_downloaded_content(name, *head))) ::unlink(path.c_str());
      else offset = have;
    } else if (have > 0) {
      ::unlink(path.c_str());
    }
  }

  // With no size there is no telling whether a part is complete, so nothing is resumed and the
  // file is written only after the bytes pass.
  if (size == 0) {
    auto bytes = co_await fetch_binary_from_peer(host, port, pin, name);
    if (!bytes) co_return Error(fmt::format("Failed to download '{}' from {}:{}", name, host, port));
    if (auto c = check_downloaded_content(name, *bytes); !c) co_return std::move(c).error();
    if (!sha.empty()) {
      std::string actual = sha256_hex(*bytes);
      if (!eq_ignore_ascii_case(actual, sha))
        co_return Error(fmt::format("SHA-256 mismatch for '{}': got {}, expected {}", name, actual, sha));
    }
    if (auto w = vault::write_file_nofollow_0600(path, *bytes); !w) co_return std::move(w).error();
    Downloaded done(path, std::move(*bytes));
    co_return done;
  }

  // `offset` stays equal to the length of the part file, because each pass appends exactly what it
  // adds to it.
  while (offset < size) {
    const uint64_t length = std::min<uint64_t>(size - offset, kRangeBytes);
    std::optional<std::string> answer;
    for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
      auto data = co_await fetch_binary_range(host, port, pin, name, offset, length);
      if (data && !data->empty()) answer = std::move(*data);
      // A peer that gives nothing for the first range gets one try at the whole file. Later
      // offsets skip this, as their answer is appended.
      if (!answer && attempt == 0 && offset == 0) {
        auto whole = co_await fetch_binary_from_peer(host, port, pin, name);
        if (whole && !whole->empty()) answer = std::move(*whole);
      }
      // The pause grows with each failure: one, two, then three times `kAttemptPause`.
      if (!answer) co_await rt::sleep_for(kAttemptPause * (attempt + 1));
    }
    if (!answer)
      co_return Error(fmt::format(
          "Interrupted downloading '{}' from {}:{} at offset {}/{} (resumable .part preserved at {})", name, host,
          port, offset, size, debug_path(path)));
    // The whole file came in one answer, so it replaces the part instead of being appended.
    if (offset == 0 && answer->size() == size) {
      if (auto w = vault::write_file_nofollow_0600(path, *answer); !w) co_return std::move(w).error();
      offset = size;
      break;
    }
    // A peer may send more than was asked: with 1000 bytes left, an answer of 3000 is cut to 1000
    // and the file does not outgrow `size`.
    const uint64_t take = std::min<uint64_t>(answer->size(), size - offset);
    if (auto w = append_part(path, std::string_view(*answer).substr(0, take)); !w) co_return std::move(w).error();
    offset += take;
  }

  // Read back from disk because a resumed file starts with bytes this call never received.
  auto whole = read_file_range(path, 0, std::nullopt);
  if (!whole) co_return std::move(whole).error();
  if (whole->size() != size) {
    // A file that is too short is kept, since the next call can continue it; one that is too long
    // cannot be completed.
    if (whole->size() > size) ::unlink(path.c_str());
    co_return Error(fmt::format("Downloaded '{}' size mismatch: got {} bytes, expected {} bytes", name, whole->size(),
                                size));
  }
  if (!sha.empty()) {
    std::string actual = sha256_hex(*whole);
    // More bytes cannot mend a wrong digest at the right size, so the next call has to start from
    // zero.
    if (!eq_ignore_ascii_case(actual, sha)) {
      ::unlink(path.c_str());
      co_return Error(
          fmt::format("Downloaded '{}' failed SHA-256 verification: got {}, expected {}", name, actual, sha));
    }
  }
  // When no digest was given, this is the only check on the content itself.
  if (auto c = check_downloaded_content(name, *whole); !c) {
    ::unlink(path.c_str());
    co_return std::move(c).error();
  }
  // The caller gets the bytes that were just checked and need not read the file again.
  Downloaded done(path, std::move(*whole));
  co_return done;
}

}  // namespace qf::update
