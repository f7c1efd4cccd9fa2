#include "daemon/server/payload_streams.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/rpc/grpc_frame.hpp"
#include "core/rpc/protobuf_wire.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/reseal.hpp"
#include "core/vault/seal.hpp"

namespace qf::server {

namespace {

using namespace std::chrono_literals;

// Room for what precedes a chunk's bytes in its message (length prefix,
// clip id, index, count, the bytes' key and length) in a buffer of the
// usual size; a longer request id gets a buffer of its own.
constexpr size_t kHeaderRoom = 1024;
// Chunks made per trip through the blocking pool: each trip costs two
// thread wake-ups, which took most of a stream's time at two chunks, and at
// four left the connection idle between pieces.
constexpr size_t kPieceChunks = 8;
constexpr size_t kPieceBufferBytes = kPieceChunks * (kChunkBytes + kHeaderRoom);
// Free buffers kept for the next pieces, and how long after the last piece
// is gone they are handed back.
constexpr size_t kKeptBuffers = 32;
constexpr auto kTrimAfter = 2s;

// Piece buffers, reused across pieces, streams and connections: every
// buffer of this size is otherwise a fresh mapping of its own (the process
// maps blocks of 64 KiB and more), faulted in page by page and unmapped
// after use.
class PieceBuffers {
 public:
  std::unique_ptr<uint8_t[]> take(size_t n) {
    {
      std::lock_guard lock(mu_);
      ++in_use_;
      if (n <= kPieceBufferBytes && !free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
      ++allocated_;
    }
    // Not zero-filled: every byte handed out is written first.
    return std::unique_ptr<uint8_t[]>(new uint8_t[std::max(n, kPieceBufferBytes)]);
  }

  void give_back(std::unique_ptr<uint8_t[]> b, size_t cap) {
    bool arm = false;
    {
      std::lock_guard lock(mu_);
      if (cap == kPieceBufferBytes && free_.size() < kKeptBuffers) free_.push_back(std::move(b));
      --in_use_;
      if (in_use_ == 0 && !trim_armed_) trim_armed_ = arm = true;
    }
    b.reset();
    if (arm) arm_trim();
  }

  PieceBufferCounts counts() {
    std::lock_guard lock(mu_);
    return {free_.size(), allocated_};
  }

 private:
  // An idle daemon keeps none of them.
  void arm_trim() {
    rt::Runtime* runtime = rt::current_runtime();
    if (!runtime) return trim_if_idle();
    asio::co_spawn(
        runtime->executor(),
        [this]() -> rt::Task<void> {
          co_await rt::sleep_for(kTrimAfter);
          trim_if_idle();
        },
        asio::detached);
  }

  void trim_if_idle() {
    std::vector<std::unique_ptr<uint8_t[]>> gone;
    std::lock_guard lock(mu_);
    trim_armed_ = false;
    if (in_use_ == 0) gone.swap(free_);
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  size_t in_use_ = 0;
  size_t allocated_ = 0;
  bool trim_armed_ = false;
};

PieceBuffers& piece_buffers() {
  // Never destroyed: a piece may be released while the process exits.
  static auto* pool = new PieceBuffers;
  return *pool;
}

struct PieceBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap;
  explicit PieceBuffer(size_t n) : bytes(piece_buffers().take(n)), cap(std::max(n, kPieceBufferBytes)) {}
  ~PieceBuffer() { piece_buffers().give_back(std::move(bytes), cap); }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
};

// One answer: `head` (in memory), `body` bytes from `read` (sealed in place
// when `sealer` is set), then the tag of the seal. Chunks of 64 KiB, each
// framed as the PayloadChunk message it travels in.
struct Envelope {
  std::string head;
  uint64_t body = 0;
  PlainReader read;
  std::unique_ptr<vault::PieceSealer> sealer;
  std::string tag;  // made once the body is sealed
  std::string target;
  uint64_t size = 0, pos = 0, index = 0, total = 1;
  bool done = false;
  // The message fields before a chunk's bytes, less the index.
  std::string clip_field;

  void init(uint64_t tail) {
    size = head.size() + body + tail;
    total = size == 0 ? 1 : (size + kChunkBytes - 1) / kChunkBytes;
    rpc::PayloadChunk c;
    c.clip_id = target;
    rpc::encode_to(c, clip_field);
  }

  // What precedes `n` chunk bytes of chunk `i` in its framed message.
  std::string chunk_header(uint64_t i, size_t n) const {
    std::string fields = clip_field;
    if (i != 0) {
      fields.push_back(0x10);
      rpc::wire::put_varint(fields, i);
    }
    fields.push_back(0x18);
    rpc::wire::put_varint(fields, total);
    if (n != 0) {
      fields.push_back(0x22);
      rpc::wire::put_varint(fields, n);
    }
    std::string out;
    out.reserve(rpc::kPrefixLength + fields.size());
    rpc::append_frame_prefix(out, fields.size() + n);
    out += fields;
    return out;
  }

  // Writes the `n` envelope bytes from `pos` to `dst`. False when the body
  // came short (what was read there is wiped).
  bool fill(uint8_t* dst, size_t n) {
    uint64_t at = pos;
    size_t done_n = 0;
    if (at < head.size()) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, head.size() - at));
      std::memcpy(dst, head.data() + at, k);
      done_n += k;
      at += k;
    }
    const uint64_t body_end = head.size() + body;
    if (done_n < n && at < body_end) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n - done_n, body_end - at));
      size_t got = read(dst + done_n, k);
      if (got < k) {
        sodium_memzero(dst + done_n, got);
        return false;
      }
      if (sealer) sealer->seal(dst + done_n, k);
      done_n += k;
      at += k;
    }
    if (done_n < n) {
      if (tag.empty() && sealer) tag = sealer->tag();
      const uint64_t tag_at = at - body_end;
      std::memcpy(dst + done_n, tag.data() + tag_at, n - done_n);
    }
    return true;
  }

  // Up to `chunks` whole chunks into one buffer; nothing when none could be
  // made (the end, or a source that failed before the first).
  std::optional<rpc::PayloadPiece> piece(size_t chunks) {
    if (done) return std::nullopt;
    struct Planned {
      std::string header;
      size_t n;
    };
    std::vector<Planned> plan;
    size_t need = 0;
    uint64_t p = pos;
    for (uint64_t i = index; plan.size() < chunks && i < total; ++i) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size - p, kChunkBytes));
      plan.push_back({chunk_header(i, n), n});
      need += plan.back().header.size() + n;
      p += n;
    }
    if (plan.empty()) {
      done = true;
      return std::nullopt;
    }
    auto buf = std::make_shared<PieceBuffer>(need);
    rpc::PayloadPiece out;
    size_t used = 0;
    for (const auto& c : plan) {
      uint8_t* at = buf->bytes.get() + used;
      std::memcpy(at, c.header.data(), c.header.size());
      if (!fill(at + c.header.size(), c.n)) {
        done = true;
        break;
      }
      out.data.emplace_back(reinterpret_cast<const char*>(at + c.header.size()), c.n);
      used += c.header.size() + c.n;
      pos += c.n;
      ++index;
    }
    if (index >= total) done = true;
    if (out.data.empty()) return std::nullopt;
    out.framed = std::string_view(reinterpret_cast<const char*>(buf->bytes.get()), used);
    out.keep = std::move(buf);
    return out;
  }
};

rpc::PayloadStream envelope_stream(std::shared_ptr<Envelope> env) {
  rpc::PayloadStream s;
  s.length = env->size;
  s.next_piece = [env](size_t room) -> rt::Task<std::optional<rpc::PayloadPieceItem>> {
    const size_t chunks = std::clamp<size_t>(room / kChunkBytes, 1, kPieceChunks);
    if (env->done) co_return std::nullopt;
    // Filled in place (GCC 12 mishandles a record returned through the
    // blocking pool) by a named closure (GCC 12 destroys one built inside
    // co_await twice). Bytes held in memory need no read.
    std::optional<rpc::PayloadPiece> piece;
    auto make = [env, chunks, &piece] { piece = env->piece(chunks); };
    if (env->body == 0) make();
    else co_await rt::run_blocking(std::move(make));
    if (!piece) co_return std::nullopt;
    co_return rpc::PayloadPieceItem(std::move(*piece));
  };
  s.next = [env]() -> rt::Task<std::optional<rpc::PayloadStreamItem>> {
    if (env->done) co_return std::nullopt;
    const uint64_t index = env->index;
    std::optional<rpc::PayloadPiece> piece;
    auto make = [env, &piece] { piece = env->piece(1); };
    if (env->body == 0) make();
    else co_await rt::run_blocking(std::move(make));
    if (!piece) co_return std::nullopt;
    rpc::PayloadChunk c;
    c.clip_id = env->target;
    c.chunk_index = index;
    c.total_chunks = env->total;
    c.chunk_ciphertext = std::string(piece->data.front());
    co_return rpc::PayloadStreamItem(std::move(c));
  };
  return s;
}

}  // namespace

PieceBufferCounts piece_buffer_counts() { return piece_buffers().counts(); }

rpc::PayloadStream stream_bytes(std::string bytes, std::string target) {
  auto env = std::make_shared<Envelope>();
  env->head = std::move(bytes);
  env->target = std::move(target);
  env->init(0);
  return envelope_stream(std::move(env));
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

size_t pread_full(int fd, uint8_t* dst, size_t want, uint64_t offset) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, dst + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

std::string pread_up_to(int fd, uint64_t offset, size_t want) {
  std::string b(want, '\0');
  b.resize(pread_full(fd, reinterpret_cast<uint8_t*>(b.data()), want, offset));
  return b;
}

rpc::PayloadStream stream_file(std::shared_ptr<OpenFile> file, std::string prefix, uint64_t offset, uint64_t length,
                               std::string target) {
  auto env = std::make_shared<Envelope>();
  env->head = std::move(prefix);
  env->body = length;
  env->read = file_range_reader(std::move(file), offset);
  env->target = std::move(target);
  env->init(0);
  return envelope_stream(std::move(env));
}

namespace {

// The plaintext of a planned bundle, `want` bytes from where the last read
// ended; fewer when a file cannot be opened or ends before its planned size.
struct BundleReader {
  vault::BundlePlan plan;
  size_t part = 0;
  uint64_t in_part = 0;
  int fd = -1;
  ~BundleReader() {
    if (fd >= 0) ::close(fd);
  }
  size_t read(uint8_t* out, size_t want) {
    size_t got = 0;
    while (got < want && part < plan.parts.size()) {
      const auto& p = plan.parts[part];
      if (in_part < p.literal.size()) {
        size_t n = std::min(want - got, p.literal.size() - in_part);
        std::memcpy(out + got, p.literal.data() + in_part, n);
        got += n;
        in_part += n;
      } else if (in_part < p.literal.size() + p.file_size) {
        if (fd < 0) fd = ::open(p.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;
        uint64_t at = in_part - p.literal.size();
        size_t n = static_cast<size_t>(std::min<uint64_t>(want - got, p.file_size - at));
        ssize_t r = ::pread(fd, out + got, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        in_part += static_cast<uint64_t>(r);
      } else {
        if (fd >= 0) ::close(fd);
        fd = -1;
        ++part;
        in_part = 0;
      }
    }
    return got;
  }
};

}  // namespace

rpc::PayloadStream sealed_stream(PlainReader read, uint64_t length, const vault::Key32& key, std::string target) {
  auto env = std::make_shared<Envelope>();
  std::string nonce = vault::generate_aead_nonce();
  env->head = std::string(vault::kPullEnvelopeMagic) + nonce;
  env->sealer = std::make_unique<vault::PieceSealer>(key, nonce);
  env->body = length;
  env->read = std::move(read);
  env->target = std::move(target);
  env->init(vault::kTagBytes);
  return envelope_stream(std::move(env));
}

rpc::PayloadStream sealed_bundle_stream(vault::BundlePlan plan, const vault::Key32& key, std::string target) {
  auto reader = std::make_shared<BundleReader>();
  const uint64_t total = plan.total;
  reader->plan = std::move(plan);
  return sealed_stream([reader](uint8_t* dst, size_t want) { return reader->read(dst, want); }, total, key,
                       std::move(target));
}

PlainReader sealed_blob_reader(std::shared_ptr<OpenFile> file, uint64_t blob_size, const vault::Key32& key,
                               std::string nonce, uint64_t offset) {
  struct Source {
    std::shared_ptr<OpenFile> file;
    uint64_t size;
    vault::Key32 key;
    std::string nonce;
    uint64_t at;
  };
  auto src = std::make_shared<Source>(Source{std::move(file), blob_size, key, std::move(nonce), offset});
  // Opened straight into the piece, not through two buffers of the piece's
  // size per read.
  return [src](uint8_t* dst, size_t want) {
    const size_t got = vault::open_sealed_range_into(src->file->fd, src->size, src->key, src->nonce, src->at, dst, want);
    src->at += got;
    return got;
  };
}

PlainReader file_range_reader(std::shared_ptr<OpenFile> file, uint64_t offset) {
  struct Source {
    std::shared_ptr<OpenFile> file;
    uint64_t at;
  };
  auto src = std::make_shared<Source>(Source{std::move(file), offset});
  return [src](uint8_t* dst, size_t want) {
    const size_t got = pread_full(src->file->fd, dst, want, src->at);
    src->at += got;
    return got;
  };
}

}  // namespace qf::server
