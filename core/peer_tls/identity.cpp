/*
 * Keeps one Ed25519 key per certificate directory, together with the two certificates derived from
 * it. load_or_create_tls_credentials drives the rest: it makes the directory, takes the key file's
 * lock, obtains the identity, then reuses or remakes the TLS certificate and computes its
 * fingerprint. The lock is taken there alone, so a direct call of load_or_create_node_identity
 * runs without it.
 */
#include "core/peer_tls/identity.hpp"

#include <sodium.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/peer_tls/certificate.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"

namespace qf::tls {

namespace {

// PKCS#8 v1 for Ed25519: SEQUENCE { 0, { 1.3.101.112 }, OCTET STRING { OCTET STRING (32) } }.
constexpr uint8_t kPkcs8Prefix[16] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                      0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// Identity files are tiny; anything larger is not ours.
constexpr uint64_t kIdentityReadCap = 64 * 1024;

void wipe_string(std::string& s) {
  // The whole capacity: a shorter text may have left bytes of a longer one.
  s.resize(s.capacity());
  // Growing to the capacity does not reallocate, so this reaches the very bytes the text used. A
  // plain memset before clear() could be optimised away; sodium_memzero is not.
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// High nibble first: byte 0xA7 gives 10, then 7, so "a7"; n bytes become 2n characters.
std::string lower_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

void random_seed(uint8_t (&seed)[32]) {
  // sodium_init returns 1 when the library is already set up, so repeated calls pass and only a
  // negative result is fatal.
  if (sodium_init() < 0) {
    std::fputs("Error: the system random source is not available\n", stderr);
    std::abort();
  }
  random_bytes(seed, sizeof(seed));
}

Result<std::string> read_identity_file(const std::filesystem::path& path) {
  auto text = read_file_capped(path, kIdentityReadCap);
  if (!text) return Error(fmt::format("Failed to read {}", utf8_lossy(path.string())), std::move(text).error());
  if (!is_valid_utf8(*text)) return Error(fmt::format("Failed to read {}", utf8_lossy(path.string())), Error("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

NodeIdentity::~NodeIdentity() { wipe_string(private_key_pem); }

TlsCredentials::~TlsCredentials() { wipe_string(private_key_pem); }

std::string encode_pem_block(std::string_view label, std::string_view data) {
  std::string b64;
  if (!data.empty()) {
    // The length macro counts the terminating NUL: 48 bytes need 64 characters and get 65, so the
    // last one is cut off below. Empty data skips this, and the END line follows BEGIN directly.
    b64.resize(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // the terminating NUL
  }
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(label) + "-----\n";
  wipe_string(b64);
  return out;
}

// The layout is prefix, node id, ':', the raw 32-byte public key, then a 64-byte signature over
// everything before it. A 5-byte node id gives 23 + 5 + 1 + 32 + 64 = 125 bytes.
std::string pseudo_certificate_content(std::string_view node_id, const uint8_t (&seed)[32]) {
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  std::string content(kCertPrefix);
  content.append(node_id);
  content.push_back(':');
  content.append(reinterpret_cast<const char*>(pk), sizeof(pk));
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(content.data()), content.size(), sk);
  content.append(reinterpret_cast<const char*>(sig), sizeof(sig));
  // libsodium's secret key holds the seed in its first half, so it is wiped like the seed.
  sodium_memzero(sk, sizeof(sk));
  return content;
}

NodeIdentity generate_node_identity(std::string_view node_id) {
  uint8_t seed[32];
  random_seed(seed);
  NodeIdentity id;
  std::string doc(reinterpret_cast<const char*>(kPkcs8Prefix), sizeof(kPkcs8Prefix));
  doc.append(reinterpret_cast<const char*>(seed), sizeof(seed));
  id.private_key_pem = encode_pem_block("PRIVATE KEY", doc);
  wipe_string(doc);
  std::string content = pseudo_certificate_content(node_id, seed);
  sodium_memzero(seed, sizeof(seed));
  id.certificate_pem = encode_pem_block("CERTIFICATE", content);
  uint8_t digest[crypto_hash_sha256_BYTES];
  // Hashed over the raw content, not its PEM text, so the line breaks have no part in the
  // fingerprint.
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  id.fingerprint = "sha256:" + lower_hex(digest, sizeof(digest));
  return id;
}

Result<NodeIdentity> load_or_create_node_identity(const std::filesystem::path& certs_dir, std::string_view node_id) {
  auto cert_path = join(certs_dir, "cert.pem");
  auto key_path = join(certs_dir, "key.pem");
  std::error_code ec;
  bool have_cert = std::filesystem::exists(cert_path, ec);
  bool have_key = std::filesystem::exists(key_path, ec);
  // Both files or neither: if one is missing, a new pair is written over whichever is there, so
  // the key changes too. Stored files are returned as read, and node_id is not compared with them.
  if (have_cert && have_key) {
    NodeIdentity id;
    QF_TRY(cert, read_identity_file(cert_path));
    id.certificate_pem = std::move(cert);
    QF_TRY(key, read_identity_file(key_path));
    id.private_key_pem = std::move(key);
    return id;
  }
  // The key directory is private from the start; an existing one is left as it is.
  if (!std::filesystem::is_directory(certs_dir, ec)) {
    QF_CHECK(create_dir_all(certs_dir.parent_path()));
    // EEXIST is no failure: another process may have made the directory since the test above.
    if (::mkdir(certs_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Error(fmt::format("Failed to create {}", utf8_lossy(certs_dir.string())), Error::last_os_error());
  }
  NodeIdentity id = generate_node_identity(node_id);
  // Whole-file writes: a crash leaves the old file or the new one, never a
  // half key, and key.pem is 0600 even when an older file was laxer.
  if (auto s = write_file_atomic(cert_path, id.certificate_pem, 0644); !s)
    return Error(fmt::format("Failed to write {}", utf8_lossy(cert_path.string())), std::move(s).error());
  if (auto s = write_file_atomic(key_path, id.private_key_pem, 0600); !s)
    return Error(fmt::format("Failed to write {}", utf8_lossy(key_path.string())), std::move(s).error());
  return id;
}

Result<TlsCredentials> load_or_create_tls_credentials(const std::filesystem::path& certs_dir,
                                                      std::string_view node_id) {
  // mkdir makes one level only, so the parents come first, and all of it before the lock on a path
  // inside.
  QF_CHECK(create_dir_all(certs_dir.parent_path()));
  std::error_code ec;
  if (!std::filesystem::is_directory(certs_dir, ec) && ::mkdir(certs_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(fmt::format("Failed to create {}", utf8_lossy(certs_dir.string())), Error::last_os_error());
  auto key_path = join(certs_dir, "key.pem");
  // Held until return, so the identity and the TLS certificate are settled under one lock.
  QF_TRY(lock, lock_state_file(key_path));
  QF_TRY(identity, load_or_create_node_identity(certs_dir, node_id));
  TlsCredentials out;
  out.private_key_pem = identity.private_key_pem;
  auto cert_path = join(certs_dir, std::string(kTlsCertificateFile));
  if (std::filesystem::exists(cert_path, ec)) {
    QF_TRY(text, read_identity_file(cert_path));
    // A certificate of another key is passed over, which leaves the field empty and leads to the
    // remake below. A failed read ends the call instead.
    if (certificate_matches_key(text, out.private_key_pem)) out.certificate_pem = std::move(text);
  }
  if (out.certificate_pem.empty()) {
    QF_TRY(made, make_tls_certificate(out.private_key_pem, node_id));
    if (auto s = write_file_atomic(cert_path, made, 0644); !s)
      return Error(fmt::format("Failed to write {}", utf8_lossy(cert_path.string())), std::move(s).error());
    out.certificate_pem = std::move(made);
  }
  // Taken from the final PEM whether it was read or made, so a restart with unchanged files yields
  // the same fingerprint.
  QF_TRY(fingerprint, pem_certificate_fingerprint(out.certificate_pem));
  out.fingerprint = std::move(fingerprint);
  return out;
}

}  // namespace qf::tls
