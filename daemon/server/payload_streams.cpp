#include "daemon/server/payload_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/runtime/runtime.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/reseal.hpp"
#include "core/vault/seal.hpp"

namespace qf::server {

rpc::PayloadStream stream_bytes(std::string bytes, std::string target) {
  struct State {
    std::string bytes, target;
    uint64_t index = 0, total = 1;
    size_t pos = 0;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  st->total = bytes.empty() ? 1 : (bytes.size() + kChunkBytes - 1) / kChunkBytes;
  st->bytes = std::move(bytes);
  st->target = std::move(target);
  return {[st]() -> rt::Task<std::optional<rpc::PayloadStreamItem>> {
    if (st->done) co_return std::nullopt;
    rpc::PayloadChunk c;
    c.clip_id = st->target;
    c.chunk_index = st->index++;
    c.total_chunks = st->total;
    size_t n = std::min(kChunkBytes, st->bytes.size() - st->pos);
    c.chunk_ciphertext = st->bytes.substr(st->pos, n);
    st->pos += n;
    if (st->pos >= st->bytes.size()) st->done = true;
    co_return rpc::PayloadStreamItem(std::move(c));
  }};
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

std::string pread_up_to(int fd, uint64_t offset, size_t want) {
  std::string b(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, b.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  b.resize(got);
  return b;
}

rpc::PayloadStream stream_file(std::shared_ptr<OpenFile> file, std::string prefix, uint64_t offset, uint64_t length,
                               std::string target) {
  struct State {
    std::shared_ptr<OpenFile> file;
    std::string prefix, target;
    uint64_t offset, size, pos = 0, index = 0, total;
    bool done = false;
  };
  const uint64_t size = prefix.size() + length;
  auto st = std::make_shared<State>(State{std::move(file), std::move(prefix), std::move(target), offset, size, 0, 0,
                                          size == 0 ? 1 : (size + kChunkBytes - 1) / kChunkBytes});
  return {[st]() -> rt::Task<std::optional<rpc::PayloadStreamItem>> {
    if (st->done) co_return std::nullopt;
    rpc::PayloadChunk c;
    c.clip_id = st->target;
    c.total_chunks = st->total;
    c.chunk_index = st->index++;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(st->size - st->pos, kChunkBytes));
    std::string bytes;
    if (st->pos < st->prefix.size()) bytes = st->prefix.substr(st->pos, want);
    if (const size_t from_file = want - bytes.size(); from_file != 0) {
      const uint64_t at = st->offset + (st->pos + bytes.size() - st->prefix.size());
      // Named: GCC 12 destroys a closure built inside co_await twice.
      auto read_piece = [file = st->file, at, from_file] { return pread_up_to(file->fd, at, from_file); };
      std::string read = co_await rt::run_blocking(std::move(read_piece));
      if (read.empty()) {
        st->done = true;
        co_return std::nullopt;
      }
      if (bytes.empty())
        bytes = std::move(read);
      else
        bytes += read;
    }
    st->pos += bytes.size();
    if (st->pos >= st->size || bytes.size() < want) st->done = true;
    c.chunk_ciphertext = std::move(bytes);
    co_return rpc::PayloadStreamItem(std::move(c));
  }};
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
  vault::SecureBytes read(size_t want) {
    vault::SecureBytes out(want);
    size_t got = 0;
    while (got < want && part < plan.parts.size()) {
      const auto& p = plan.parts[part];
      if (in_part < p.literal.size()) {
        size_t n = std::min(want - got, p.literal.size() - in_part);
        std::memcpy(out.data() + got, p.literal.data() + in_part, n);
        got += n;
        in_part += n;
      } else if (in_part < p.literal.size() + p.file_size) {
        if (fd < 0) fd = ::open(p.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;
        uint64_t at = in_part - p.literal.size();
        size_t n = static_cast<size_t>(std::min<uint64_t>(want - got, p.file_size - at));
        ssize_t r = ::pread(fd, out.data() + got, n, static_cast<off_t>(at));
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
    out.resize(got);
    return out;
  }
};

}  // namespace

rpc::PayloadStream sealed_stream(PlainReader read, uint64_t length, const vault::Key32& key, std::string target) {
  struct State {
    PlainReader read;
    std::string head, tag, target;
    std::unique_ptr<vault::PieceSealer> sealer;
    uint64_t body, size, pos = 0, index = 0, total;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  std::string nonce = vault::generate_aead_nonce();
  st->head = std::string(vault::kPullEnvelopeMagic) + nonce;
  st->sealer = std::make_unique<vault::PieceSealer>(key, nonce);
  st->body = length;
  st->size = st->head.size() + length + vault::kTagBytes;
  st->total = (st->size + kChunkBytes - 1) / kChunkBytes;
  st->read = std::move(read);
  st->target = std::move(target);
  return {[st]() -> rt::Task<std::optional<rpc::PayloadStreamItem>> {
    if (st->done) co_return std::nullopt;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(st->size - st->pos, kChunkBytes));
    std::string bytes;
    bytes.reserve(want);
    if (st->pos < st->head.size()) bytes = st->head.substr(st->pos, want);
    const uint64_t sealed_at = st->pos + bytes.size() - st->head.size();
    if (const size_t from_body = static_cast<size_t>(std::min<uint64_t>(want - bytes.size(), st->body - std::min(st->body, sealed_at)));
        from_body != 0) {
      // Named: GCC 12 destroys a closure built inside co_await twice.
      auto read_piece = [st, from_body] { return st->read(from_body); };
      vault::SecureBytes plain = co_await rt::run_blocking(std::move(read_piece));
      if (plain.size() < from_body) {
        st->done = true;
        co_return std::nullopt;
      }
      st->sealer->seal(plain.data(), plain.size());
      bytes.append(reinterpret_cast<const char*>(plain.data()), plain.size());
    }
    if (bytes.size() < want) {
      // The tag, once the whole body is sealed (it may straddle two chunks).
      uint64_t tag_at = st->pos + bytes.size() - st->head.size() - st->body;
      if (tag_at == 0) st->tag = st->sealer->tag();
      bytes += st->tag.substr(static_cast<size_t>(tag_at), want - bytes.size());
    }
    rpc::PayloadChunk c;
    c.clip_id = st->target;
    c.total_chunks = st->total;
    c.chunk_index = st->index++;
    st->pos += bytes.size();
    if (st->pos >= st->size) st->done = true;
    c.chunk_ciphertext = std::move(bytes);
    co_return rpc::PayloadStreamItem(std::move(c));
  }};
}

rpc::PayloadStream sealed_bundle_stream(vault::BundlePlan plan, const vault::Key32& key, std::string target) {
  auto reader = std::make_shared<BundleReader>();
  const uint64_t total = plan.total;
  reader->plan = std::move(plan);
  return sealed_stream([reader](size_t want) { return reader->read(want); }, total, key, std::move(target));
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
  return [src](size_t want) {
    vault::SecureBytes out = vault::open_sealed_range(src->file->fd, src->size, src->key, src->nonce, src->at, want);
    src->at += out.size();
    return out;
  };
}

PlainReader file_range_reader(std::shared_ptr<OpenFile> file, uint64_t offset) {
  struct Source {
    std::shared_ptr<OpenFile> file;
    uint64_t at;
  };
  auto src = std::make_shared<Source>(Source{std::move(file), offset});
  return [src](size_t want) {
    vault::SecureBytes out(want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(src->file->fd, out.data() + got, want - got, static_cast<off_t>(src->at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    src->at += got;
    return out;
  };
}

}  // namespace qf::server
