/*
 * Turns a private key into a self-signed X.509 certificate, and certificates into the fingerprints
 * that peers pin. PEM text is parsed into OpenSSL objects held by owning pointers, so an early
 * error return releases what was built so far. A fingerprint is taken over the DER encoding,
 * whichever form the certificate arrived in. Each new certificate gets a random serial, so making
 * one again for the same key changes its fingerprint, and entries that pinned the old one no
 * longer match.
 */
#include "core/peer_tls/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sodium.h>

#include <memory>

#include "core/base/random.hpp"
#include "core/peer_tls/identity.hpp"

namespace qf::tls {

namespace {

// One deleter serves every OpenSSL type held here, the overload being picked by pointer type.
// Owned of a further type needs its own overload, with the free function that belongs to that
// type.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The BIO reads the text in place without copying it, so the text must outlive the BIO. OpenSSL
// refuses a null buffer, which an empty view may hold; the readers below therefore check for a
// null BIO.
Owned<BIO> memory_bio(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Owned<X509> read_certificate(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return nullptr;
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Owned<EVP_PKEY> read_private_key(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return nullptr;
  return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Pins are compared as plain strings, so the digits must stay lower case: the same digest in upper
// case would match no pin.
std::string lower_hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// DNS names hold letters, digits, '-' and '.': a node id that does not fit
// goes in the subject only.
bool fits_dns_name(std::string_view id) {
  // 253 characters is the longest DNS name in text form. An empty id is refused too, so a
  // certificate without a node id gets no alternative name.
  if (id.empty() || id.size() > 253) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// OpenSSL encodes `value` into the certificate and does not take it over, so the caller still
// frees it. `value` must be the structure that belongs to `nid`, which the void pointer keeps the
// compiler from checking.
Status add_extension(X509* cert, int nid, bool critical, void* value) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) != 1)
    return Error("Failed to make the TLS certificate: an extension was refused");
  return {};
}

}  // namespace

// The result is 71 characters long: the 7 of "sha256:" and two hex digits for each of the 32
// digest bytes.
std::string der_fingerprint(std::string_view der) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  return std::string(kFingerprintPrefix) + lower_hex(digest, sizeof(digest));
}

Result<std::string> pem_certificate_fingerprint(std::string_view pem) {
  auto cert = read_certificate(pem);
  if (!cert) return Error("The TLS certificate does not read as a PEM certificate");
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must go back
  // through OPENSSL_free. Hashing this encoding rather than the PEM text keeps line breaks and
  // text around the certificate out of the fingerprint.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return Error("The TLS certificate does not encode");
  std::string out = der_fingerprint(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

bool certificate_matches_key(std::string_view certificate_pem, std::string_view private_key_pem) {
  auto cert = read_certificate(certificate_pem);
  auto key = read_private_key(private_key_pem);
  // An unreadable certificate or key gives false, just as a mismatch does. The check compares the
  // public key in the certificate with that of the private key.
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

Result<std::string> make_tls_certificate(std::string_view private_key_pem, std::string_view node_id) {
  auto key = read_private_key(private_key_pem);
  if (!key) return Error("Failed to make the TLS certificate: key.pem does not hold a private key");
  // Version 3 is needed for the extensions added below.
  Owned<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return Error("Failed to make the TLS certificate: out of memory");
  // A random positive serial: two certificates of one key never collide.
  uint8_t serial[16];
  random_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the number positive, and setting the lowest bit keeps the first
  // byte from being zero, so the serial is 16 bytes long in every case: a first byte of 0x80
  // becomes 0x01, and 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  Owned<ASN1_INTEGER> number(ASN1_INTEGER_new());
  if (!number || ASN1_STRING_set(number.get(), serial, sizeof(serial)) != 1 ||
      X509_set_serialNumber(cert.get(), number.get()) != 1)
    return Error("Failed to make the TLS certificate: the serial number was refused");
  // 99991231235959Z is the value RFC 5280 gives for a certificate with no set end.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20000101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1)
    return Error("Failed to make the TLS certificate: the validity was refused");
  Owned<X509_NAME> name(X509_NAME_new());
  // An empty common name would be refused, so a node without an id gets a fixed one. OpenSSL also
  // refuses bytes that are not UTF-8 and names above 64 characters, and the call then fails here.
  const std::string cn = node_id.empty() ? std::string("quillfern") : std::string(node_id);
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn.data()),
                                          static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
    return Error("Failed to make the TLS certificate: the node id was refused as its name");
  if (X509_set_pubkey(cert.get(), key.get()) != 1)
    return Error("Failed to make the TLS certificate: the public key was refused");
  Owned<BASIC_CONSTRAINTS> ca(BASIC_CONSTRAINTS_new());
  if (!ca) return Error("Failed to make the TLS certificate: out of memory");
  ca->ca = 1;
  QF_CHECK(add_extension(cert.get(), NID_basic_constraints, true, ca.get()));
  if (fits_dns_name(node_id)) {
    Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
    // `dns` and `text` are raw pointers because ownership moves on: set0_value gives the text to
    // the name, and the push gives the name to the list. Until then both must be freed by hand, as
    // the failure branch does; the free functions accept null.
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!names || !dns || !text || ASN1_STRING_set(text, node_id.data(), static_cast<int>(node_id.size())) != 1) {
      GENERAL_NAME_free(dns);
      ASN1_IA5STRING_free(text);
      return Error("Failed to make the TLS certificate: out of memory");
    }
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), dns);
    QF_CHECK(add_extension(cert.get(), NID_subject_alt_name, false, names.get()));
  }
  // Ed25519 signs the whole message: no digest is named.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return Error("Failed to make the TLS certificate: signing failed");
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1)
    return Error("Failed to make the TLS certificate: it does not encode");
  // `data` points into the BIO's own memory and has no terminating zero, so it is copied by length
  // before `out` goes away.
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace qf::tls
