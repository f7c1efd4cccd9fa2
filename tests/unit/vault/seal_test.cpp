/*
 * Checks ChaCha20-Poly1305 sealing, the wiping helpers and two ways of writing a private file. The
 * sealing tests go from a round trip through damaged input to an exchange with Python's
 * cryptography package, run as a child process, so that both sides must agree on the bytes. The
 * file tests work below the fixture's root and look at modes, contents and leftovers on disk,
 * which a returned success alone would not show.
 */
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/vault/seal.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::mode_of;
using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

// Bytes count up from fill: the default gives 7 to 38, and test_key(9) differs from it in each
// position.
Key32 test_key(uint8_t fill = 7) {
  Key32 k;
  for (int i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(fill + i);
  return k;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The shell receives the script between single quotes, so the script must not contain one. Only
// standard output is returned, without its trailing newlines.
std::string run_python(const std::string& script) {
  std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Seal, RoundTripsAndLayout) {
  Key32 k = test_key();
  std::string nonce(12, '\x01');
  for (std::string plain : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
    auto sealed = encrypt_chacha20_poly1305(k, plain, nonce);
    ASSERT_TRUE(sealed.ok());
    // The tag adds 16 bytes, so an empty text still seals to 16 bytes.
    EXPECT_EQ(sealed->size(), plain.size() + 16);
    auto opened = decrypt_chacha20_poly1305(k, *sealed, nonce);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(as_view(*opened), plain);
  }
}

TEST(Seal, EveryDamageGivesTheOneDecryptionError) {
  Key32 k = test_key();
  std::string nonce(12, '\x02');
  std::string sealed = *encrypt_chacha20_poly1305(k, "secret payload", nonce);
  std::vector<std::pair<std::string, std::string>> cases;  // sealed, nonce
  // Prefixes of 0 to 15 bytes cannot hold even the tag.
  for (size_t n = 0; n < 16; ++n) cases.push_back({sealed.substr(0, n), nonce});
  // The 14-byte text seals to 30 bytes: offsets 0, 5 and 10 damage the ciphertext, while 15, 20
  // and 25 damage the tag.
  for (size_t i = 0; i < sealed.size(); i += 5) {
    std::string flipped = sealed;
    flipped[i] ^= 0x10;
    cases.push_back({flipped, nonce});
  }
  cases.push_back({sealed, std::string(12, '\x03')});
  cases.push_back({sealed, std::string(11, '\x02')});
  for (const auto& [s, n] : cases) {
    auto r = decrypt_chacha20_poly1305(k, s, n);
    ASSERT_FALSE(r.ok());
    // One message for all cases means a caller cannot tell a short input from a bad tag or a wrong
    // nonce.
    EXPECT_EQ(r.error().message, "ChaCha20Poly1305 decryption failed: Error");
  }
  EXPECT_FALSE(decrypt_chacha20_poly1305(test_key(9), sealed, nonce).ok());
}

TEST(Seal, InteroperatesWithAnIndependentImplementation) {
  Key32 k = test_key(3);
  std::string nonce = generate_aead_nonce();
  ASSERT_EQ(nonce.size(), 12u);
  std::string sealed = *encrypt_chacha20_poly1305(k, "from the vault", nonce);
  // The script uses double quotes only, because run_python wraps it in single ones. Its first
  // output line is our text as Python opened it, the second is Python's own sealed text in hex.
  std::string py = "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305 as C\n"
                   "k=bytes.fromhex(\"" + hex(k.view()) + "\"); n=bytes.fromhex(\"" + hex(nonce) + "\")\n"
                   "print(C(k).decrypt(n, bytes.fromhex(\"" + hex(sealed) + "\"), None).decode())\n"
                   "print(C(k).encrypt(n, b\"from python\", None).hex())";
  std::string out = run_python(py);
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, nl), "from the vault");
  std::string theirs;
  std::string h = out.substr(nl + 1);
  for (size_t i = 0; i + 1 < h.size(); i += 2) theirs += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  auto opened = decrypt_chacha20_poly1305(k, theirs, nonce);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(as_view(*opened), "from python");
}

TEST(Seal, DropWipesAndReleases) {
  SecureBytes b = to_secure("plaintext");
  // Room for 1000 bytes makes the check below meaningful: merely clearing the buffer would keep
  // this capacity.
  b.reserve(1000);
  drop_zeroizing_bytes(b);
  EXPECT_EQ(b.capacity(), 0u);
  Key32 k = test_key();
  zeroize_key32(k);
  EXPECT_TRUE(k.equals(Key32{}));
}

TEST_F(VaultTest, AtomicWriteCreatesMissingDirPrivateAndKeepsExistingMode) {
  fs::path fresh = root / "a" / "b" / "index-default.json";
  ASSERT_TRUE(write_file_atomic_0600(fresh, "one").ok());
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(read_all(fresh), "one");
  fs::create_directory(root / "open");
  fs::permissions(root / "open", fs::perms(0755));
  ASSERT_TRUE(write_file_atomic_0600(root / "open" / "f", "two").ok());
  EXPECT_EQ(mode_of(root / "open"), 0755u);
  // Only the target is left behind.
  int count = 0;
  // Adds one for each regular file, so a temporary file left beside the target would make it 2.
  for (auto& e : fs::directory_iterator(root / "a" / "b")) count += e.is_regular_file();
  EXPECT_EQ(count, 1);
}

TEST_F(VaultTest, AtomicWriteOverADirectoryFailsWithoutLeftovers) {
  fs::create_directories(root / "d" / "target");
  auto s = write_file_atomic_0600(root / "d" / "target", "x");
  ASSERT_FALSE(s.ok());
  // The target is itself a directory and is not counted, so any count above zero is a leftover
  // file.
  int count = 0;
  for (auto& e : fs::directory_iterator(root / "d")) count += e.is_regular_file();
  EXPECT_EQ(count, 0);
}

TEST_F(VaultTest, NoFollowWriteRefusesLinksAndPrivatisesTheDirectory) {
  fs::create_directory(root / "out");
  fs::permissions(root / "out", fs::perms(0755));
  write_raw(root / "victim", "keep");
  fs::create_symlink(root / "victim", root / "out" / "link");
  auto s = write_file_nofollow_0600(root / "out" / "link", "evil");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message.rfind("Refusing to write through symlink at ", 0), 0u);
  EXPECT_EQ(read_all(root / "victim"), "keep");
  // Unlike the atomic write, this one tightens an existing directory from 0755 to 0700, and it has
  // done so even though the write was refused.
  EXPECT_EQ(mode_of(root / "out"), 0700u);
  ASSERT_TRUE(write_file_nofollow_0600(root / "out" / "file", "data").ok());
  EXPECT_EQ(mode_of(root / "out" / "file"), 0600u);
}

}  // namespace
}  // namespace qf::vault
