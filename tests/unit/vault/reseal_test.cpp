/*
 * Checks that sealed bytes can be moved to a new key piece by piece with the same result as
 * sealing the whole text at once. reseal() runs reseal_file between two files, and its input file
 * stays in place so that tests can open it again with sealed_file_opens. PieceSealer is tested
 * alone on pieces of many lengths. The last test feeds wrong keys and damaged bytes, which must be
 * refused.
 */
#include "core/vault/reseal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/random.hpp"
#include "core/vault/seal.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

Key32 key_of(uint8_t fill) {
  Key32 k;
  k.bytes.fill(fill);
  return k;
}

class ResealTest : public VaultTest {
 protected:
  // `sealed` written to a file and re-sealed from it into another.
  std::pair<ResealResult, std::string> reseal(const std::string& sealed, const Key32& old_key,
                                              const std::string& old_nonce, const Key32& new_key,
                                              const std::string& new_nonce) {
    write_raw(root / "in", sealed);
    int in = ::open((root / "in").c_str(), O_RDONLY | O_CLOEXEC);
    // The same output path serves every call, and O_TRUNC clears what an earlier, longer result
    // left there.
    int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto r = reseal_file(in, sealed.size(), old_key, old_nonce, out, new_key, new_nonce);
    ::close(in);
    ::close(out);
    return {r, read_all(root / "out")};
  }
};

// The piece-wise form must write exactly what the one-shot seal writes, at
// every length around the 64-byte block and the 1 MiB piece.
TEST_F(ResealTest, WritesWhatTheOneShotSealWrites) {
  Key32 old_key = key_of(1), new_key = key_of(2);
  // 63 to 65 straddle the block, 1 << 20 is exactly one piece, and 5 << 19 is two and a half
  // pieces, so the last read is a short one.
  for (size_t len : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1} << 20,
                     (size_t{1} << 20) + 17, (size_t{5} << 19) + 3}) {
    std::string plain(len, '\0');
    random_bytes(plain.data(), plain.size());
    std::string n1 = generate_aead_nonce(), n2 = generate_aead_nonce();
    // Sealing is deterministic for a given key, nonce and text, which is why whole outputs can be
    // compared.
    std::string sealed = *encrypt_chacha20_poly1305(old_key, plain, n1);
    auto [r, out] = reseal(sealed, old_key, n1, new_key, n2);
    ASSERT_EQ(r, ResealResult::kResealed) << len;
    EXPECT_EQ(out, *encrypt_chacha20_poly1305(new_key, plain, n2)) << len;
    int fd = ::open((root / "in").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(sealed_file_opens(fd, sealed.size(), old_key, n1)) << len;
    EXPECT_FALSE(sealed_file_opens(fd, sealed.size(), new_key, n1)) << len;
    ::close(fd);
    // Shorter texts have no eight bytes to compare; their sealed prefix would run into the tag.
    if (len >= 8) {
      EXPECT_EQ(peek_sealed_prefix(old_key, n1, sealed.substr(0, 8)), plain.substr(0, 8));
    }
  }
}

TEST(PieceSealer, PiecesOfAnyLengthSealAsOneShot) {
  Key32 key = key_of(9);
  std::string plain(200000, '\0');
  random_bytes(plain.data(), plain.size());
  std::string nonce = generate_aead_nonce();
  // Lengths that are not multiples of 64 stop inside a cipher block, so the sealer has to carry
  // its position over to the next call.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{100}, size_t{65516}, size_t{65536}, plain.size()}) {
    PieceSealer sealer(key, nonce);
    std::string out = plain;
    // Pieces are sealed in place and the last is cut to what remains: with 65536 there are three
    // full pieces and one of 3392 bytes.
    for (size_t at = 0; at < out.size(); at += piece)
      sealer.seal(reinterpret_cast<uint8_t*>(out.data()) + at, std::min(piece, out.size() - at));
    // The tag covers all pieces, so it is taken once, after the last, and appended as the one-shot
    // form does.
    out += sealer.tag();
    EXPECT_EQ(out, *encrypt_chacha20_poly1305(key, plain, nonce)) << piece;
  }
  // With nothing sealed, the one-shot output is the tag alone.
  PieceSealer empty(key, nonce);
  EXPECT_EQ(empty.tag(), *encrypt_chacha20_poly1305(key, "", nonce));
}

TEST_F(ResealTest, BytesThatDoNotOpenAreNotResealed) {
  Key32 old_key = key_of(1), new_key = key_of(2);
  std::string nonce = generate_aead_nonce();
  // 3 << 19 is one and a half pieces, so damage can sit in the second piece while the first is
  // intact.
  std::string sealed = *encrypt_chacha20_poly1305(old_key, std::string(3 << 19, 'q'), nonce);
  struct Case {
    const char* what;
    std::string bytes;
    Key32 key;
  } cases[] = {
      {"another key", sealed, key_of(3)},
      {"a changed byte in the last piece", sealed, old_key},
      {"a changed tag", sealed, old_key},
      {"shorter than a tag", "short", old_key},
  };
  // The tag is the last 16 bytes, so 20 from the end is still ciphertext.
  cases[1].bytes[sealed.size() - 20] ^= 1;
  cases[2].bytes.back() ^= 1;
  for (const auto& c : cases) {
    auto [r, out] = reseal(c.bytes, c.key, nonce, new_key, generate_aead_nonce());
    EXPECT_EQ(r, ResealResult::kNotOpened) << c.what;
    // A blob claimed longer than it is (shrunk under the reader) does not open either.
    int fd = ::open((root / "in").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(sealed_file_opens(fd, c.bytes.size() + 64, old_key, nonce)) << c.what;
    ::close(fd);
  }
}

}  // namespace
}  // namespace qf::vault
