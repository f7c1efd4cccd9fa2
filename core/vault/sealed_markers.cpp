/*
 * Packs the private entries of a clip's MIME list into one encrypted entry for the wire and
 * restores them on arrival. The plaintext is a version byte, then for each entry its position in
 * the original list, its length and its bytes. The position lets the receiver rebuild the exact
 * order, and the clip id goes in as associated data on both sides. open_wire_markers checks the
 * layout strictly even after the tag matched, and open_peer_markers wraps it with the vault's key.
 */
#include "core/vault/sealed_markers.hpp"

#include <sodium.h>

#include <array>

#include "core/vault/layout.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/seal.hpp"

namespace qf::vault {

namespace {

// First byte of the sealed plaintext. The opening side refuses any other value, so a changed
// layout needs a new number.
constexpr uint8_t kFormatVersion = 1;
// Binds the sealed entries to their clip: a sealed entry moved onto another
// clip's record does not open.
constexpr std::string_view kAadLabel = "quillfern/x-qf-sealed/v1";

// Sealing and opening must build the same bytes here or the tag will not match. The zero byte
// marks where the label ends and the id begins.
std::string aad_for(std::string_view clip_id) {
  std::string aad(kAadLabel);
  aad.push_back('\0');
  aad.append(clip_id);
  return aad;
}

// Most significant byte first, whatever the machine: 258 becomes 0, 0, 1, 2.
void put_u32(SecureBytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Each byte is widened before the shift, since a plain uint8_t would become a signed int. The
// caller makes sure four bytes are there.
uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Error refused(std::string_view why) { return Error("Sealed markers refused: " + std::string(why)); }

}  // namespace

bool travels_sealed(std::string_view entry) {
  for (std::string_view prefix : {kPlainB64Marker, kFilesMarker, kFileMarker, kSourceMarker, kSealedMarker})
    if (entry.starts_with(prefix)) return true;
  return false;
}

std::string seal_marker_entry(std::string_view plaintext, std::string_view clip_id, const Key32& key) {
  std::string nonce = generate_aead_nonce();
  const std::string aad = aad_for(clip_id);
  // Nonce, ciphertext and tag in one buffer, so the entry carries all but the key and clip id: 5
  // bytes of plaintext make 33 before base64.
  std::string sealed(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data() + kNonceBytes), &len,
      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
  return std::string(kSealedMarker) + base64_encode(sealed);
}

// With entries at positions 1 and 3 of a four-entry list to be sealed, the wire list is entry 0,
// the sealed entry, entry 2, and the plaintext records positions 1 and 3.
Result<std::vector<std::string>> seal_wire_markers(const std::vector<std::string>& mime_types,
                                                   std::string_view clip_id, const std::optional<Key32>& key) {
  SecureBytes plain;
  std::vector<std::string> wire;
  std::optional<size_t> first;
  for (size_t i = 0; i < mime_types.size(); ++i) {
    const std::string& e = mime_types[i];
    if (!travels_sealed(e)) {
      wire.push_back(e);
      continue;
    }
    if (!first) {
      // Nothing was left out before this entry, so the wire position equals i, which is also the
      // first position recorded.
      first = wire.size();
      plain.push_back(kFormatVersion);
    }
    // Position and length travel as 32 bits; a larger value would be cut short by the casts.
    if (i > UINT32_MAX || e.size() > UINT32_MAX) return Error("Sealed markers: MIME list too large");
    put_u32(plain, static_cast<uint32_t>(i));
    put_u32(plain, static_cast<uint32_t>(e.size()));
    plain.insert(plain.end(), e.begin(), e.end());
  }
  if (!first) return wire;
  if (!key) return Error("Sealed markers: no mesh key to seal them under");
  wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(*first), seal_marker_entry(as_view(plain), clip_id, *key));
  return wire;
}

Result<std::vector<std::string>> open_wire_markers(const std::vector<std::string>& mime_types,
                                                   std::string_view clip_id, const Key32& key) {
  std::optional<size_t> at;
  for (size_t i = 0; i < mime_types.size(); ++i) {
    if (!mime_types[i].starts_with(kSealedMarker)) continue;
    if (at) return refused("more than one sealed entry");
    at = i;
  }
  if (!at) return mime_types;

  auto sealed = base64_decode_strict(std::string_view(mime_types[*at]).substr(kSealedMarker.size()));
  // Anything shorter would make the size subtraction below wrap.
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return refused("not sealed bytes");
  const std::string aad = aad_for(clip_id);
  SecureBytes plain(sealed->size() - kNonceBytes - kTagBytes);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plain.data(), &len, nullptr, reinterpret_cast<const unsigned char*>(sealed->data() + kNonceBytes),
          sealed->size() - kNonceBytes, reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
          reinterpret_cast<const unsigned char*>(sealed->data()), key.data()) != 0)
    return refused("they do not open under the mesh key");

  // Starts as the list without the sealed entry. In the example of entries 1 and 3, it holds
  // entries 0 and 2; inserting at 1 and then at 3 gives all four in order.
  std::vector<std::string> out;
  out.reserve(mime_types.size());
  for (size_t i = 0; i < mime_types.size(); ++i)
    if (i != *at) out.push_back(mime_types[i]);
  if (plain.empty() || plain[0] != kFormatVersion) return refused("unknown format");
  size_t pos = 1;
  bool first = true;
  uint64_t last = 0;
  while (pos < plain.size()) {
    // Compares against the bytes left, as pos never passes the end; adding an untrusted size to
    // pos is avoided.
    if (plain.size() - pos < 8) return refused("truncated entry");
    const uint32_t index = get_u32(plain.data() + pos);
    const uint32_t size = get_u32(plain.data() + pos + 4);
    pos += 8;
    if (plain.size() - pos < size) return refused("truncated entry");
    // Positions ascend, the first is where the sealed entry stood, and each
    // lies within the list rebuilt so far: one list fits, no other.
    if ((first && index != *at) || (!first && index <= last) || index > out.size())
      return refused("entry out of place");
    std::string entry(reinterpret_cast<const char*>(plain.data() + pos), size);
    // Only kinds the sender would have sealed are accepted, so a main type such as text/html
    // cannot arrive this way.
    if (!travels_sealed(entry)) return refused("entry of another kind");
    out.insert(out.begin() + index, std::move(entry));
    pos += size;
    last = index;
    first = false;
  }
  // A version byte with nothing after it: seal_wire_markers adds a sealed entry only when it has
  // something to put in.
  if (first) return refused("no entries");
  return out;
}

Status open_peer_markers(const VaultPaths& paths, std::string_view clip_id, std::vector<std::string>& mime_types) {
  bool sealed = false;
  for (const auto& e : mime_types) sealed |= e.starts_with(kSealedMarker);
  if (!sealed) return {};
  QF_TRY(key, load_or_create_vault_key(paths));
  QF_TRY(opened, open_wire_markers(mime_types, clip_id, key));
  // Replaced only after the whole list was restored; on an error the caller's list stays as it
  // came.
  mime_types = std::move(opened);
  return {};
}

}  // namespace qf::vault
