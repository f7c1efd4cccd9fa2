#include "core/peer_tls/identity.hpp"

#include "core/peer_tls/certificate.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/fs.hpp"
#include "core/base/process.hpp"

namespace qf::tls {
namespace {

std::string pem_data(const std::string& pem) {
  std::istringstream in(pem);
  std::string line, b64;
  while (std::getline(in, line))
    if (line.rfind("-----", 0) != 0) b64 += line;
  std::string out(b64.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                              &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

TEST(Pem, LinesOf64AndPadding) {
  EXPECT_EQ(encode_pem_block("CERTIFICATE", ""), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(encode_pem_block("X", "ab"), "-----BEGIN X-----\nYWI=\n-----END X-----\n");
  std::string pem = encode_pem_block("PRIVATE KEY", std::string(48, '\x01'));
  std::istringstream in(pem);
  std::string l1, l2, l3, rest;
  std::getline(in, l1), std::getline(in, l2), std::getline(in, l3);
  EXPECT_EQ(l1, "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(l2.size(), 64u);
  EXPECT_EQ(l3, "-----END PRIVATE KEY-----");
  EXPECT_FALSE(std::getline(in, rest));
  // 124 bytes: 168 base64 characters, the last line 40 of them with "==".
  std::string long_pem = encode_pem_block("CERTIFICATE", std::string(124, 'z'));
  std::istringstream lines(long_pem);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].size(), 64u);
  EXPECT_EQ(got[2].size(), 64u);
  EXPECT_EQ(got[3].size(), 40u);
  EXPECT_EQ(got[3].substr(38), "==");
  EXPECT_EQ(pem_data(long_pem), std::string(124, 'z'));
}

TEST(Identity, ContentLayoutAndSignature) {
  for (std::string node_id : {"", "abc", "laptop-ann-fern"}) {
    NodeIdentity id = generate_node_identity(node_id);
    std::string content = pem_data(id.certificate_pem);
    ASSERT_EQ(content.size(), 120 + node_id.size());
    EXPECT_EQ(content.substr(0, 23), "QUILLFERN-X509-ED25519:");
    EXPECT_EQ(content.substr(23, node_id.size()), node_id);
    EXPECT_EQ(content[23 + node_id.size()], ':');
    const auto* pk = reinterpret_cast<const unsigned char*>(content.data() + content.size() - 96);
    const auto* sig = reinterpret_cast<const unsigned char*>(content.data() + content.size() - 64);
    EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(content.data()), content.size() - 64, pk),
              0);
    std::string key = pem_data(id.private_key_pem);
    ASSERT_EQ(key.size(), 48u);
    // The public key in the content is the one of the seed in the key file.
    unsigned char seed_pk[32], seed_sk[64];
    crypto_sign_seed_keypair(seed_pk, seed_sk, reinterpret_cast<const unsigned char*>(key.data() + 16));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(seed_pk), 32), content.substr(content.size() - 96, 32));
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    char hex[65];
    sodium_bin2hex(hex, sizeof(hex), digest, 32);
    EXPECT_EQ(id.fingerprint, std::string("sha256:") + hex);
  }
}

class IdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(IdentityFiles, CreatedPrivateAndReadBack) {
  auto certs = root_ / "cfg" / "certs";
  auto first = load_or_create_node_identity(certs, "node-a");
  ASSERT_TRUE(first) << first.error().message;
  struct stat st;
  ASSERT_EQ(::stat(certs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((certs / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load_or_create_node_identity(certs, "another-id");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certificate_pem, first->certificate_pem);
  EXPECT_EQ(again->private_key_pem, first->private_key_pem);
}

// Either file missing gives a new identity; an older, laxer key file ends
// up 0600 all the same.
TEST_F(IdentityFiles, MissingHalfRegeneratesBoth) {
  auto certs = root_ / "certs";
  auto first = load_or_create_node_identity(certs, "n");
  ASSERT_TRUE(first);
  ::chmod((certs / "key.pem").c_str(), 0644);
  std::filesystem::remove(certs / "cert.pem");
  auto second = load_or_create_node_identity(certs, "n");
  ASSERT_TRUE(second);
  EXPECT_NE(second->private_key_pem, first->private_key_pem);
  struct stat st;
  ASSERT_EQ(::stat((certs / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityFiles, UnreadableOrNotTextFails) {
  auto certs = root_ / "certs";
  ASSERT_TRUE(load_or_create_node_identity(certs, "n"));
  ASSERT_TRUE(write_file_atomic(certs / "cert.pem", std::string("\xff\xfe", 2)));
  EXPECT_FALSE(load_or_create_node_identity(certs, "n"));
  ASSERT_TRUE(write_file_atomic(certs / "cert.pem", std::string(70000, 'a')));
  EXPECT_FALSE(load_or_create_node_identity(certs, "n"));
}

// openssl, as an outside reader: the key file is an Ed25519 PKCS#8 key and
// its public key is the one in the certificate content.
TEST_F(IdentityFiles, OpensslReadsTheKey) {
  if (!program_exists("openssl")) GTEST_SKIP() << "openssl not installed";
  auto certs = root_ / "certs";
  auto id = load_or_create_node_identity(certs, "node-x");
  ASSERT_TRUE(id);
  ProcessSpec text{.argv = {"openssl", "pkey", "-in", (certs / "key.pem").string(), "-noout", "-text"}};
  auto r = run_process(text);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : "");
  EXPECT_NE(r->out.find("ED25519"), std::string::npos) << r->out;
  ProcessSpec pub{.argv = {"openssl", "pkey", "-in", (certs / "key.pem").string(), "-pubout", "-outform", "DER"}};
  auto der = run_process(pub);
  ASSERT_TRUE(der && der->success());
  ASSERT_GE(der->out.size(), 32u);
  std::string content = pem_data(id->certificate_pem);
  EXPECT_EQ(der->out.substr(der->out.size() - 32), content.substr(content.size() - 96, 32));
}

// The certificate peers pin: an X.509 v3 certificate of key.pem's key that
// openssl reads as such, whose fingerprint is the SHA-256 of its DER, kept
// as long as it certifies key.pem's key and made anew when the key changed.
TEST_F(IdentityFiles, TlsCertificateOfTheNodeKey) {
  if (!program_exists("openssl")) GTEST_SKIP() << "openssl not installed";
  auto certs = root_ / "certs";
  auto made = load_or_create_tls_credentials(certs, "node-x");
  ASSERT_TRUE(made) << made.error().message;
  const auto cert_file = (certs / "tls-cert.pem").string();
  ProcessSpec text{.argv = {"openssl", "x509", "-in", cert_file, "-noout", "-text"}};
  auto shown = run_process(text);
  ASSERT_TRUE(shown && shown->success()) << (shown ? shown->err : "");
  for (const char* want : {"Version: 3", "ED25519", "CN = node-x", "CA:TRUE", "DNS:node-x", "9999"})
    EXPECT_NE(shown->out.find(want), std::string::npos) << want << "\n" << shown->out;
  ProcessSpec der{.argv = {"openssl", "x509", "-in", cert_file, "-outform", "DER"}};
  auto der_out = run_process(der);
  ASSERT_TRUE(der_out && der_out->success());
  EXPECT_EQ(made->fingerprint, der_fingerprint(der_out->out));
  EXPECT_TRUE(is_pinned_fingerprint(made->fingerprint));
  // openssl itself agrees that the certificate is the key's.
  ProcessSpec check{.argv = {"openssl", "verify", "-CAfile", cert_file, cert_file}};
  auto verified = run_process(check);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->success()) << verified->out << verified->err;

  auto again = load_or_create_tls_credentials(certs, "another-id");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certificate_pem, made->certificate_pem);
  EXPECT_EQ(again->fingerprint, made->fingerprint);

  // A new key (both identity files replaced): the old certificate no longer
  // certifies it, so a new one is made.
  std::filesystem::remove(certs / "cert.pem");
  auto rekeyed = load_or_create_tls_credentials(certs, "node-x");
  ASSERT_TRUE(rekeyed);
  EXPECT_NE(rekeyed->fingerprint, made->fingerprint);
  EXPECT_TRUE(certificate_matches_key(rekeyed->certificate_pem, rekeyed->private_key_pem));
  EXPECT_FALSE(certificate_matches_key(made->certificate_pem, rekeyed->private_key_pem));
}

TEST(Fingerprint, OnlyRecordedPinsCount) {
  const std::string hex64(64, 'a');
  EXPECT_TRUE(is_pinned_fingerprint("sha256:" + hex64));
  for (std::string bad : {std::string(""), std::string("sha256:paired"), "sha256:" + hex64.substr(1),
                          "sha256:" + std::string(64, 'A'), "sha1:" + hex64, "sha256:" + hex64 + "0"})
    EXPECT_FALSE(is_pinned_fingerprint(bad)) << bad;
}

}  // namespace
}  // namespace qf::tls
