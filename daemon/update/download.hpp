#pragma once
// Fetching one binary a peer's manifest names into a private partial file
// in 1 MiB ranges (PullPayload first, the HTTP interface second), resumable
// by a later run, and checked for size, digest and file type before anybody
// installs it. Every request goes over TLS to the peer `pin` names.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/peer_tls/context.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::update {

inline constexpr uint64_t kRangeBytes = 1u << 20;

struct Downloaded {
  Downloaded() = default;
  Downloaded(std::filesystem::path p, std::string b) : path(std::move(p)), bytes(std::move(b)) {}
  std::filesystem::path path;  // the partial file
  std::string bytes;           // its whole content
};

// "{name}-linux-x64-{tag}.part": the tag is the first 16 characters of the
// expected digest ("latest" when it is empty). A digest that is not made of
// letters and digits there is hashed into a hex tag, so a peer's text never
// becomes part of a path.
std::string part_file_name(std::string_view name, std::string_view sha256);

// One range: PullPayload ("__binary__:{name}:linux-x64:chunk:{offset}:{length}",
// then without the platform), then GET "/api/binaries/{name}?platform=…&offset=…&length=…"
// and without the platform; the last answer as it comes (maybe empty).
rt::Task<Result<std::string>> fetch_binary_range(std::string host, uint16_t port, tls::PeerPin pin, std::string name,
                                                 uint64_t offset, uint64_t length);

// A binary of unknown size: ranges while they come full, else the whole file.
rt::Task<Result<std::string>> fetch_binary_from_peer(std::string host, uint16_t port, tls::PeerPin pin, std::string name);

// Downloads into `dir`, resuming a partial file of the same binary; every
// range gets three attempts, 250, 500 and 750 ms apart.
rt::Task<Result<Downloaded>> download_to_part_file(std::string host, uint16_t port, tls::PeerPin pin, std::filesystem::path dir,
                                                   std::string name, std::string sha256, uint64_t size);

// Phone packages: at least 1024 bytes and a ZIP signature; everything else
// check_executable_header.
Status check_downloaded_content(std::string_view name, std::string_view bytes);
// At least 1024 bytes starting with the ELF or a Mach-O magic.
Status check_executable_header(std::string_view bytes);

// The waits between attempts of a range (tests shorten nothing: they are
// part of what a user sees).
inline constexpr std::chrono::milliseconds kAttemptPause{250};

}  // namespace qf::update
