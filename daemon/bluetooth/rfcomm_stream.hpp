#pragma once
// The RFCOMM frame stream and the exchange one connection carries, written
// against a plain stream descriptor: records of a 4-byte big-endian length
// and that many bytes (one clip frame), ended by a zero length.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/frame.hpp"

namespace qf::bluetooth {

struct FrameReadLimits {
  // A longer record ends the reading, unread.
  size_t max_frame_bytes = kMaxFrameBytes;
  size_t max_frames = 64;
  // A record that would bring the frames read past this ends the reading,
  // unread: a peer cannot make the daemon hold more than this per stream.
  size_t max_total_bytes = 64u << 20;
};

// The frames read until the terminator, the end of the stream, a failed or
// timed-out read, or a limit. Never fails.
std::vector<std::string> read_length_prefixed_frames(int fd, const FrameReadLimits& limits = {});

// Each frame with its length, then the terminator. A failed write ends the
// call at once, without terminator (false).
bool write_length_prefixed_frames(int fd, const std::vector<std::string>& frames);

enum class RfcommRole { kInitiator, kResponder };

// One exchange on a connected stream (10 s send and receive time-outs set
// here): the initiator writes its batch and reads the answer; the responder
// reads, stores, and answers with its own batch less every clip id it just
// got. The import of what was received; never fails.
ImportResult rfcomm_exchange(int fd, const std::filesystem::path& config_dir,
                             const std::optional<std::string>& preferred_mesh, RfcommRole role);

}  // namespace qf::bluetooth
