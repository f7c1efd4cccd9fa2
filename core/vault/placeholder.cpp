#include "core/vault/placeholder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/base/fs.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/vault/index.hpp"
#include "core/vault/references.hpp"
#include "core/vault/reseal.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"

namespace qf::vault {

namespace {

// A sibling temporary holding the new blob, flushed to disk; removed on
// destruction unless committed.
class PendingBlob {
 public:
  ~PendingBlob() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  Status write(const fs::path& target, std::string_view bytes) {
    return write(target, [bytes](int fd) { return write_all_fd(fd, bytes); });
  }
  // The temporary, open for writing (the caller closes it).
  Result<int> create(const fs::path& target) {
    std::string id = uuid_v4();
    std::erase(id, '-');
    tmp_ = join(target.parent_path(), fmt::format(".{}.tmp.{}.{}", target.filename().native(), ::getpid(), id));
    int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Error e = Error::last_os_error();
      tmp_.clear();
      return Error(fmt::format("Failed to open temporary blob for {}", quote_str(target.native())), e);
    }
    (void)::fchmod(fd, 0600);
    return fd;
  }
  const fs::path& temporary() const { return tmp_; }
  // Takes over a temporary `create` made elsewhere.
  void adopt(fs::path tmp) { tmp_ = std::move(tmp); }
  Status write(const fs::path& target, const std::function<Status(int)>& fill) {
    QF_TRY(fd, create(target));
    if (auto w = fill(fd); !w) {
      ::close(fd);
      return w.error();
    }
    if (::fsync(fd) != 0) {
      Error e = Error::last_os_error();
      ::close(fd);
      return e;
    }
    ::close(fd);
    return {};
  }
  Status commit(const fs::path& target) {
    if (::rename(tmp_.c_str(), target.c_str()) != 0) return Error::last_os_error();
    tmp_.clear();
    return {};
  }

 private:
  fs::path tmp_;
};

Error undecryptable() { return Error("ChaCha20Poly1305 decryption failed: Error"); }

// The key derivation's context names the container and its version: a
// placeholder of another form would take another context.
constexpr char kPlaceholderKeyContext[crypto_kdf_CONTEXTBYTES] = {'Q', 'F', 'R', 'E', 'M', 'O', 'T', '1'};
constexpr uint64_t kPlaceholderSubkeyId = 1;

}  // namespace

Key32 derive_placeholder_key(const Key32& mesh_key) {
  Key32 out;
  crypto_kdf_derive_from_key(out.data(), out.bytes.size(), kPlaceholderSubkeyId, kPlaceholderKeyContext,
                             mesh_key.data());
  return out;
}

Result<std::string> seal_remote_placeholder(const Key32& mesh_key, std::string_view nonce) {
  return encrypt_chacha20_poly1305(derive_placeholder_key(mesh_key), kRemotePlaceholderMagic, nonce);
}

bool opens_as_remote_placeholder(const Key32& mesh_key, std::string_view sealed, std::string_view nonce) {
  if (sealed.size() != kPlaceholderSealedBytes) return false;
  auto opened = decrypt_chacha20_poly1305(derive_placeholder_key(mesh_key), sealed, nonce);
  return opened && as_view(*opened) == kRemotePlaceholderMagic;
}

bool opens_as_stored_placeholder(const Key32& mesh_key, std::string_view sealed, std::string_view nonce) {
  if (opens_as_remote_placeholder(mesh_key, sealed, nonce)) return true;
  if (sealed.size() != kPlaceholderSealedBytes) return false;
  auto opened = decrypt_chacha20_poly1305(mesh_key, sealed, nonce);
  return opened && as_view(*opened) == kRemotePlaceholderMagic;
}

Result<std::optional<SecureBytes>> open_stored_placeholder(const VaultPaths& paths, std::string_view sealed,
                                                           std::string_view nonce) {
  QF_TRY(key, load_or_create_vault_key(paths));
  std::vector<Key32> keys{key};
  for (auto& k : read_keyring_keys(paths)) keys.push_back(std::move(k));
  for (const auto& k : keys)
    if (auto pt = decrypt_chacha20_poly1305(derive_placeholder_key(k), sealed, nonce))
      return std::optional<SecureBytes>(std::move(*pt));
  // Written by an earlier build: under the mesh key itself.
  for (const auto& k : keys)
    if (auto pt = decrypt_chacha20_poly1305(k, sealed, nonce)) return std::optional<SecureBytes>(std::move(*pt));
  return std::optional<SecureBytes>{};
}

Result<std::string> seal_pull_envelope(const VaultPaths& paths, std::string_view payload) {
  QF_TRY(key, load_or_create_vault_key(paths));
  std::string nonce = generate_aead_nonce();
  QF_TRY(sealed, encrypt_chacha20_poly1305(key, payload, nonce));
  std::string out;
  out.reserve(20 + sealed.size());
  out += kPullEnvelopeMagic;
  out += nonce;
  out += sealed;
  return out;
}

Result<SecureBytes> open_pull_envelope(const VaultPaths& paths, std::string_view envelope) {
  if (envelope.size() < kMinPullEnvelopeBytes || envelope.substr(0, 8) != kPullEnvelopeMagic)
    return Error("Invalid QFPULL01 envelope header");
  // Peer bytes: the current key only (a key rotated away is known to
  // whoever was revoked); a peer that has not rotated yet is refused until it has.
  QF_TRY(opened, open_with_current_key(paths, envelope.substr(20), envelope.substr(8, 12)));
  if (!opened) return undecryptable();
  return std::move(*opened);
}

Result<std::string_view> open_pull_envelope_in_place(const VaultPaths& paths, char* envelope, size_t size) {
  const std::string_view whole(envelope, size);
  if (size < kMinPullEnvelopeBytes || whole.substr(0, 8) != kPullEnvelopeMagic)
    return Error("Invalid QFPULL01 envelope header");
  QF_TRY(key, load_or_create_vault_key(paths));
  const std::string nonce(whole.substr(8, 12));
  auto len = decrypt_chacha20_poly1305_in_place(key, envelope + 20, size - 20, nonce);
  if (!len) return undecryptable();
  return whole.substr(20, *len);
}

namespace {

// Puts the blob `pending` holds in place for `clip_id` with `nonce`: the
// index takes the nonce first, so a failure leaves the old blob and nonce
// together. Called with the index lock held.
Status commit_pulled_blob(const VaultPaths& paths, std::string_view clip_id, const fs::path& blob_path,
                          PendingBlob& pending, const std::string& nonce) {
  QF_TRY(index, load_vault_index(paths));
  auto it = index.clips.find(std::string(clip_id));
  if (it == index.clips.end()) return pending.commit(blob_path);
  std::string old_nonce = it->second.nonce;
  it->second.nonce = nonce;
  it->second.content_digest.clear();  // the bytes it was taken of are gone
  QF_CHECK(save_vault_index(paths, index));
  if (auto s = pending.commit(blob_path); !s) {
    // The old blob is still in place: give the index its nonce back.
    it->second.nonce = old_nonce;
    (void)save_vault_index(paths, index);
    return s.error();
  }
  return {};
}

Status pread_exactly(int fd, uint8_t* buf, size_t n, uint64_t at) {
  for (size_t got = 0; got < n;) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::last_os_error();
    if (r == 0) return Error("the received file ended early");
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Status store_pulled_file(const VaultPaths& paths, std::string_view clip_id, int fd, uint64_t size) {
  QF_TRY(found, find_vault_clip(paths, clip_id));
  if (!found) return Error(fmt::format("Clip {} not found in local vault", clip_id));
  QF_TRY(blob_path, clip_blob_path(paths.blobs_dir, found->clip_id));
  QF_TRY(key, load_or_create_vault_key(paths));
  const std::string nonce = generate_aead_nonce();
  PieceSealer sealer(key, nonce);
  zeroize_key32(key);
  auto fill = [&](int out) -> Status {
    constexpr size_t kPiece = size_t{1} << 20;
    SecureBytes piece(static_cast<size_t>(std::clamp<uint64_t>(size, 1, kPiece)));
    for (uint64_t at = 0; at < size;) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
      QF_CHECK(pread_exactly(fd, piece.data(), n, at));
      sealer.seal(piece.data(), n);
      QF_CHECK(write_all_fd(out, std::string_view(reinterpret_cast<const char*>(piece.data()), n)));
      // Its write-back starts now, while the next pieces are sealed: the
      // flush before the rename then finds little left to write (16 MiB
      // written whole and then flushed took 15 ms more here).
      (void)::sync_file_range(out, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
      at += n;
    }
    return write_all_fd(out, sealer.tag());
  };
  QF_TRY(lock, lock_vault_index(paths));
  PendingBlob pending;
  QF_CHECK(pending.write(blob_path, fill));
  return commit_pulled_blob(paths, found->clip_id, blob_path, pending, nonce);
}

namespace {

std::string key_hash(const Key32& key) {
  unsigned char h[16];
  crypto_generichash(h, sizeof h, key.data(), 32, nullptr, 0);
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

}  // namespace

Result<std::unique_ptr<PulledBlobWriter>> PulledBlobWriter::begin(const VaultPaths& paths, std::string_view clip_id) {
  QF_TRY(found, find_vault_clip(paths, clip_id));
  if (!found) return Error(fmt::format("Clip {} not found in local vault", clip_id));
  std::unique_ptr<PulledBlobWriter> w(new PulledBlobWriter);
  w->paths_ = paths;
  w->clip_id_ = found->clip_id;
  QF_TRY(blob_path, clip_blob_path(paths.blobs_dir, found->clip_id));
  w->blob_path_ = std::move(blob_path);
  QF_TRY(key, load_or_create_vault_key(paths));
  w->nonce_ = generate_aead_nonce();
  w->key_hash_ = key_hash(key);
  w->sealer_ = std::make_unique<PieceSealer>(key, w->nonce_);
  zeroize_key32(key);
  PendingBlob pending;
  QF_TRY(fd, pending.create(w->blob_path_));
  w->fd_ = fd;
  w->tmp_ = pending.temporary();
  pending.adopt({});
  return w;
}

PulledBlobWriter::~PulledBlobWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status PulledBlobWriter::add(std::string_view plain) {
  if (fd_ < 0) return Error("the pulled blob is closed");
  // Sealed a piece at a time in a buffer of its own: the caller's bytes
  // stay as they are.
  constexpr size_t kPiece = size_t{1} << 18;
  if (piece_.empty()) piece_.resize(kPiece);
  for (size_t at = 0; at < plain.size();) {
    const size_t n = std::min(kPiece, plain.size() - at);
    std::memcpy(piece_.data(), plain.data() + at, n);
    sealer_->seal(piece_.data(), n);
    QF_CHECK(write_all_fd(fd_, std::string_view(reinterpret_cast<const char*>(piece_.data()), n)));
    // Its write-back starts now: the flush at the commit finds little left.
    (void)::sync_file_range(fd_, static_cast<off_t>(size_), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    size_ += n;
    at += n;
  }
  return {};
}

Status PulledBlobWriter::commit() {
  if (fd_ < 0) return Error("the pulled blob is closed");
  const int fd = fd_;
  fd_ = -1;
  Status written = write_all_fd(fd, sealer_->tag());
  if (written.ok() && ::fsync(fd) != 0) written = Error::last_os_error();
  if (::close(fd) != 0 && written.ok()) written = Error::last_os_error();
  QF_CHECK(written);
  QF_TRY(lock, lock_vault_index(paths_));
  PendingBlob pending;
  pending.adopt(std::move(tmp_));
  tmp_.clear();
  // A key rotated while the payload arrived (a rotation reseals the blobs
  // the index names, and this one was not among them): not stored, and
  // the caller seals the file again under the key there is now.
  QF_TRY(now, load_or_create_vault_key(paths_));
  const bool same_key = key_hash(now) == key_hash_;
  zeroize_key32(now);
  if (!same_key) return Error("the vault key changed while the payload arrived");
  // A temporary swept meanwhile (a writer idle for a minute looks crashed)
  // fails the rename: nothing changes, and the caller stores the file again.
  return commit_pulled_blob(paths_, clip_id_, blob_path_, pending, nonce_);
}

Result<SecureBytes> store_pulled_payload(const VaultPaths& paths, std::string_view clip_ref, std::string_view received) {
  // Pulls name clips by their full id; an id that happens to look like a list
  // position must not be taken as one.
  std::optional<StoredClipEntry> entry;
  if (validate_clip_id(clip_ref)) {
    QF_TRY(exact, find_vault_clip(paths, clip_ref));
    entry = std::move(exact);
  }
  if (!entry) {
    QF_TRY(found, resolve_clip_ref(paths, clip_ref));
    entry = std::move(found);
  }
  if (!entry) return Error(fmt::format("Clip {} not found in local vault", clip_ref));
  std::string nonce;
  std::string_view sealed;
  if (received.size() > 20 && received.substr(0, 8) == kPullEnvelopeMagic) {
    nonce = std::string(received.substr(8, 12));
    sealed = received.substr(20);
  } else {
    if (entry->nonce.size() != 12) return Error("Invalid nonce length in pulled stream");
    nonce = entry->nonce;
    sealed = received;
  }
  // Stored as sealed, like a clip a peer announces, and taken on the same
  // terms: under the mesh's current key only.
  QF_TRY(opened, open_with_current_key(paths, sealed, nonce));
  if (!opened) return undecryptable();
  SecureBytes plaintext = std::move(*opened);
  QF_TRY(blob_path, clip_blob_path(paths.blobs_dir, entry->clip_id));

  // The temporary is written under the lock: a wait for the lock must not
  // age it into what the blob sweep takes for a crashed writer's litter.
  QF_TRY(lock, lock_vault_index(paths));
  PendingBlob pending;
  QF_CHECK(pending.write(blob_path, sealed));
  QF_CHECK(commit_pulled_blob(paths, entry->clip_id, blob_path, pending, nonce));
  return plaintext;
}

}  // namespace qf::vault
