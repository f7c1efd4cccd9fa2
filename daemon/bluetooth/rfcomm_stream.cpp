/*
 * Moves batches of clip frames over a stream descriptor and runs the two-way exchange on top of
 * them. Reading turns the stream into a list of whole frames, which the import stores; writing
 * sends the encoded batch and a zero length that tells the other side to stop reading. The two
 * roles run these steps in opposite order, so one side reads while the other writes. Failures end
 * a step early but keep what was already received, and the caller still owns the descriptor.
 */
#include "daemon/bluetooth/rfcomm_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "daemon/bluetooth/rfcomm_socket.hpp"

namespace qf::bluetooth {

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(10);
constexpr size_t kReadStep = 64u << 10;

// False at the end of the stream, on an error or a time-out.
bool read_exact(int fd, char* out, size_t n) {
  while (n > 0) {
    // One read may return fewer bytes than asked for, so the loop goes on until n reaches 0; a
    // result of 0 is the end of the stream.
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_exact(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A peer that went away must not raise SIGPIPE.
    ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    // send() works on sockets only; the fallback lets pipes and other plain descriptors be used.
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Most significant byte first: a length of 300 goes out as 00 00 01 2C.
bool write_length(int fd, uint32_t length) {
  const char b[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
  return write_exact(fd, b, sizeof b);
}

}  // namespace

std::vector<std::string> read_length_prefixed_frames(int fd, const FrameReadLimits& limits) {
  std::vector<std::string> frames;
  size_t total = 0;
  while (frames.size() < limits.max_frames) {
    unsigned char b[4];
    if (!read_exact(fd, reinterpret_cast<char*>(b), sizeof b)) break;
    const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    if (length == 0 || length > limits.max_frame_bytes) break;
    // Subtracting avoids an overflowing sum, and total never exceeds the cap, so the difference
    // cannot wrap. With a cap of 100 and 90 bytes held, a record of 11 ends the reading.
    if (length > limits.max_total_bytes - total) break;
    // Grown as the bytes come: a length that the peer never sends costs
    // nothing up front.
    std::string frame;
    bool whole = true;
    while (whole && frame.size() < length) {
      const size_t have = frame.size(), step = std::min(length - have, kReadStep);
      frame.resize(have + step);
      whole = read_exact(fd, frame.data() + have, step);
    }
    // A frame cut short is dropped, while the whole frames before it are still returned.
    if (!whole) break;
    total += length;
    frames.push_back(std::move(frame));
  }
  return frames;
}

bool write_length_prefixed_frames(int fd, const std::vector<std::string>& frames) {
  for (const auto& f : frames) {
    // The length field has 32 bits. Frames must not be empty either, because a zero length reads
    // as the terminator.
    if (f.size() > UINT32_MAX) return false;
    if (!write_length(fd, static_cast<uint32_t>(f.size())) || !write_exact(fd, f.data(), f.size())) return false;
  }
  return write_length(fd, 0);
}

ImportResult rfcomm_exchange(int fd, const std::filesystem::path& config_dir,
                             const std::optional<std::string>& preferred_mesh, RfcommRole role) {
  set_socket_timeouts(fd, kExchangeTimeout);
  if (role == RfcommRole::kInitiator) {
    std::optional<std::string_view> mesh;
    if (preferred_mesh) mesh = *preferred_mesh;
    // The answer is read even when our batch did not go out whole.
    (void)write_length_prefixed_frames(fd, encode_ble_clip_frames(config_dir, mesh, {}));
    return import_ble_clip_frames(config_dir, read_length_prefixed_frames(fd));
  }
  // The import has to finish before the answer is encoded, since got.seen names the clips to leave
  // out of it.
  ImportResult got = import_ble_clip_frames(config_dir, read_length_prefixed_frames(fd));
  (void)write_length_prefixed_frames(fd, encode_ble_clip_frames(config_dir, std::nullopt, got.seen));
  return got;
}

}  // namespace qf::bluetooth
