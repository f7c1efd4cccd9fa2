#pragma once
// The answer streams of PullPayload. Each makes its next chunks only when
// the server asks (the RPC layer asks only while the caller has room), and
// owns what it reads from: dropping the stream releases the bytes or closes
// the file, and no task is left running.
//
// Chunks are made a piece at a time straight into a reused buffer, already
// framed as the gRPC messages they travel in: a range is read into the
// places its chunks take in that buffer, sealed there, and handed to the
// connection as a view (PayloadPiece). `next` (one chunk as a message) makes
// the same bytes for callers that want messages.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/rpc/service.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::server {

constexpr size_t kChunkBytes = 65536;

struct OpenFile {
  int fd = -1;
  ~OpenFile();
};

// Up to `want` bytes at `offset`, fewer only where the file ends; empty at
// its end or on a read error.
std::string pread_up_to(int fd, uint64_t offset, size_t want);

// Bytes already in memory.
rpc::PayloadStream stream_bytes(std::string bytes, std::string target);

// `prefix`, then `length` bytes of the file from `offset`, read on the
// blocking pool. A file that ends or fails early ends the stream without a
// status (the caller sees fewer chunks).
rpc::PayloadStream stream_file(std::shared_ptr<OpenFile> file, std::string prefix, uint64_t offset, uint64_t length,
                               std::string target);

// Plaintext a piece at a time: fills `n` bytes at `dst` from where the last
// call ended, fewer only when the source fails or ends early. Called on the
// blocking pool, one call at a time.
using PlainReader = std::function<size_t(uint8_t* dst, size_t n)>;

// A pull envelope ("QFPULL01", a fresh nonce, `length` bytes of `read`
// sealed under `key` as they come, the tag): the plaintext is never held
// whole. A source that ends early ends the stream without a status; the
// caller's envelope then does not open.
rpc::PayloadStream sealed_stream(PlainReader read, uint64_t length, const vault::Key32& key, std::string target);

// The same for a planned bundle, read from its files.
rpc::PayloadStream sealed_bundle_stream(vault::BundlePlan plan, const vault::Key32& key, std::string target);

// Readers for sealed_stream: a range of a sealed blob's plaintext (its tag
// checked beforehand by the caller), and a range of a plain file.
PlainReader sealed_blob_reader(std::shared_ptr<OpenFile> file, uint64_t blob_size, const vault::Key32& key,
                               std::string nonce, uint64_t offset);
PlainReader file_range_reader(std::shared_ptr<OpenFile> file, uint64_t offset);

// The piece buffers kept for reuse: how many wait free now, and how many
// were newly allocated since the process started (for tests).
struct PieceBufferCounts {
  size_t free = 0;
  size_t allocated = 0;
};
PieceBufferCounts piece_buffer_counts();

}  // namespace qf::server
