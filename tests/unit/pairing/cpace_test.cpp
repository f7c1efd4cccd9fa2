// The PIN exchange's steps. The fixed values come from tests/e2e/lib/cpace.py,
// a second implementation written from docs/pairing.md alone.
#include "core/pairing/cpace.hpp"

#include <sodium.h>

#include <string>

#include <gtest/gtest.h>

namespace qf::pairing::cpace {
namespace {

// sodium_bin2hex ends its output with a NUL, so the buffer is one longer than the digits and the
// last character is dropped afterwards.
std::string hex(std::string_view bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Gives a repeatable scalar: counting_from(33) starts 33, 34, 35. Without fixed scalars the shares
// and keys below could not be compared with literals.
Scalar counting_from(uint8_t first) {
  Scalar s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

const std::string kCandidateId = "laptop-bob-swift", kHostId = "desk-ann-falcon";
const std::string kToken = "session-00112233445566778899aabbccddeeff";
const std::string kCandidateName = "QuillFern linux (laptop-bob-swift)|host=10.77.0.3";
const std::string kHostName = "QuillFern linux Daemon|mesh=default|platform=linux-x64|version=0.13.0";

// Both sides must build the same transcript, so the candidate's share comes first whoever calls
// this. The two shares have the same type, and swapping them would compile but change every
// derived value.
Transcript transcript(std::string_view ya, std::string_view yb) {
  return Transcript{kCandidateId, kHostId, kToken, ya, kCandidateName, yb, kHostName};
}

TEST(Cpace, SharesFromFixedScalarsGiveFixedKeys) {
  // The PIN becomes at least six digits, padded with zeros on the left: 7 turns into "000007". A
  // longer number is kept whole, not cut.
  EXPECT_EQ(pin_password(42917), "042917");
  EXPECT_EQ(pin_password(7), "000007");
  EXPECT_EQ(pin_password(1234567), "1234567");
  auto a = start_with_scalar("042917", counting_from(1));
  auto b = start_with_scalar("042917", counting_from(33));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hex(a->share), "32dde2c1d65559d7fbf0f1ee0164a400da88c2d9149f54e6d62db37e710d0c41");
  EXPECT_EQ(hex(b->share), "68147e012245ec0f66c49d79ed6ff29316e45d1cb6ace0ce4a08a3d900cea22c");
  // Each side combines its own secret state with the one transcript; the role tells finish which
  // of the two shares is its own.
  auto ka = finish(*a, Role::kCandidate, transcript(a->share, b->share));
  auto kb = finish(*b, Role::kHost, transcript(a->share, b->share));
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex(ka->isk),
            "0ba2e2d433aad45fcccdab76c1e91d470d0c2430ec95f84fdf21b828433315c9"
            "cb6d8f14fbf76f0321c7985b69eda0993a0537a01e1eebe40491128e993f06d2");
  EXPECT_EQ(hex(ka->candidate_tag), "0ca7cd5da6dcb46f35b1d3a85faf56007ee41c05f4a45a4265f621400c35f150");
  EXPECT_EQ(hex(ka->host_tag), "8156776ba01ef27507de2860873a93e81ffbb3cf1bd9ba6b2b72cd18efed29d9");
  EXPECT_EQ(hex(ka->seal_key), "960964e0582b07d232847feb8662b7847023b89bfcff7e29fed31dbf092bd095");
  // ka was checked against literals above, so equality is enough to show that the host derived the
  // same values.
  EXPECT_EQ(ka->isk, kb->isk);
  EXPECT_EQ(ka->host_tag, kb->host_tag);
  EXPECT_EQ(ka->seal_key, kb->seal_key);

  // The key the host seals opens on the candidate's side, under that mesh name only.
  uint8_t mesh_key[32];
  // Runs from a0 to bf (0xa0 + 31), so the opened key is easy to recognise as hex.
  for (int i = 0; i < 32; ++i) mesh_key[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string sealed = seal_mesh_key(*kb, mesh_key, "default");
  ASSERT_EQ(sealed.size(), kSealedKeyBytes);
  // The raw key must not show up anywhere in the sealed bytes.
  EXPECT_EQ(sealed.find(std::string(reinterpret_cast<char*>(mesh_key), 32)), std::string::npos);
  EXPECT_EQ(open_mesh_key_hex(*ka, sealed, "default"),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_FALSE(open_mesh_key_hex(*ka, sealed, "work"));
  EXPECT_FALSE(open_mesh_key_hex(*ka, sealed.substr(1), "default"));
  std::string flipped = sealed;
  // One changed bit is enough: opening must fail as a whole, not return a key that is slightly
  // wrong.
  flipped[20] ^= 1;
  EXPECT_FALSE(open_mesh_key_hex(*ka, flipped, "default"));
}

// Reverses hex(), two digits to a byte. The result is cut to the length sodium reports as decoded.
std::string unhex(std::string_view h) {
  std::string out(h.size() / 2, '\0');
  size_t len = 0;
  sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), h.data(), h.size(), nullptr, &len, nullptr);
  out.resize(len);
  return out;
}

TEST(Cpace, SealedFingerprintsOpenUnderTheSessionKeyAndTheSendersRoleOnly) {
  auto a = start_with_scalar("042917", counting_from(1));
  auto b = start_with_scalar("042917", counting_from(33));
  auto wrong = start_with_scalar("042918", counting_from(33));
  ASSERT_TRUE(a && b && wrong);
  auto ka = finish(*a, Role::kCandidate, transcript(a->share, b->share));
  auto kb = finish(*b, Role::kHost, transcript(a->share, b->share));
  // finish does not notice the other PIN. It succeeds with a full set of keys that simply differ
  // from ka's, which is why the tags have to be compared.
  auto kw = finish(*wrong, Role::kHost, transcript(a->share, wrong->share));
  ASSERT_TRUE(ka && kb && kw);
  const std::string fp = "sha256:" + std::string(64, 'e');

  // The role names the sender, not the caller: the candidate opens the host's bytes with
  // Role::kHost, and the host opens the candidate's with Role::kCandidate.
  const std::string from_host = seal_fingerprint(*kb, Role::kHost, fp);
  const std::string from_candidate = seal_fingerprint(*ka, Role::kCandidate, fp);
  ASSERT_EQ(from_host.size(), kSealedFingerprintBytes);
  EXPECT_EQ(from_host.find(std::string(64, 'e')), std::string::npos);
  EXPECT_NE(seal_fingerprint(*kb, Role::kHost, fp), from_host) << "a fresh nonce each time";
  EXPECT_EQ(open_fingerprint(*ka, Role::kHost, from_host), fp);
  EXPECT_EQ(open_fingerprint(*kb, Role::kCandidate, from_candidate), fp);

  std::string flipped = from_host;
  // Byte 40 lies past the twelve bytes of nonce at the front, so this alters the protected part.
  flipped[40] ^= 1;
  struct Case {
    const char* what;
    // A reference, so the keys must outlive the table; ka, kb and kw live until the test ends.
    const SessionKeys& keys;
    Role role;
    std::string sealed;
  };
  const std::vector<Case> refused = {
      {"the other role's associated data", *ka, Role::kCandidate, from_host},
      {"a candidate's sealed bytes sent back as the host's", *ka, Role::kHost, from_candidate},
      {"the session of a host with another PIN", *kw, Role::kHost, from_host},
      {"altered bytes", *ka, Role::kHost, flipped},
      {"cut short", *ka, Role::kHost, from_host.substr(0, kSealedFingerprintBytes - 1)},
      {"empty", *ka, Role::kHost, ""},
      // Sealed well, but not a fingerprint anyone pins.
      {"the placeholder of earlier builds", *ka, Role::kHost, seal_fingerprint(*kb, Role::kHost, "sha256:paired")},
      {"upper-case digits", *ka, Role::kHost, seal_fingerprint(*kb, Role::kHost, "sha256:" + std::string(64, 'E'))},
      {"another prefix", *ka, Role::kHost, seal_fingerprint(*kb, Role::kHost, "sha512:" + std::string(64, 'e'))},
  };
  // The last three rows decrypt correctly and are refused for their content: only "sha256:"
  // followed by 64 lower-case hex digits is accepted.
  for (const auto& c : refused) EXPECT_FALSE(open_fingerprint(c.keys, c.role, c.sealed)) << c.what;

  // Sealed by the second implementation (nonce 00..0b) under this session's key.
  const std::string python = unhex(
      "000102030405060708090a0b96a8af6e9e58a5540172d298b08ee85fa4768860160dd96d500d17ea170986223499ed7780d394b0de87"
      "70668f01c81d18a6c9922c0499144d3aaa9b145e4bb7573c6330a11170a609a27e87b8502f9b41454f3c210efd");
  // Sealing draws a fresh nonce, so the two implementations cannot be compared by their output.
  // Opening the other one's bytes shows that key, layout and associated data agree.
  EXPECT_EQ(open_fingerprint(*ka, Role::kHost, python),
            "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(open_fingerprint(*ka, Role::kCandidate, python));
}

TEST(Cpace, AnotherPinOrTranscriptGivesTagsThatDoNotMatch) {
  auto a = start_with_scalar("042917", counting_from(1));
  auto wrong = start_with_scalar("042918", counting_from(33));
  ASSERT_TRUE(a && wrong);
  // Both sides use the same transcript here, which leaves the PIN as the only difference.
  auto ka = finish(*a, Role::kCandidate, transcript(a->share, wrong->share));
  auto kw = finish(*wrong, Role::kHost, transcript(a->share, wrong->share));
  ASSERT_TRUE(ka && kw);
  // The value the second implementation gives for the host that has the wrong PIN.
  EXPECT_EQ(hex(kw->candidate_tag), "7e4b16ea26c1ae14b888e594a7faa2d4d3a6592395c378ba9b4ed4289735b23b");
  // Each side derives both tags and compares the one it receives, given as text, with its own
  // copy. The host checks the candidate's tag, and the candidate checks the host's.
  EXPECT_FALSE(tag_matches(as_text(ka->candidate_tag), kw->candidate_tag));
  EXPECT_FALSE(tag_matches(as_text(kw->host_tag), ka->host_tag));

  // The same PIN, but the two sides disagree on who they are.
  auto b = start_with_scalar("042917", counting_from(33));
  ASSERT_TRUE(b);
  Transcript other = transcript(a->share, b->share);
  // Only the host's id differs. PIN, shares and names still agree, so a mismatch shows that the
  // ids go into the keys.
  other.host_node_id = "laptop-bob-swift";
  auto kb = finish(*b, Role::kHost, other);
  auto ka2 = finish(*a, Role::kCandidate, transcript(a->share, b->share));
  ASSERT_TRUE(kb && ka2);
  EXPECT_FALSE(tag_matches(as_text(ka2->candidate_tag), kb->candidate_tag));
  // The counterpart to the refusals: a tag does match itself, so tag_matches does not just return
  // false for everything.
  EXPECT_TRUE(tag_matches(as_text(ka2->candidate_tag), ka2->candidate_tag));
}

TEST(Cpace, RefusesSharesThatProveNothing) {
  auto a = start_with_scalar("042917", counting_from(1));
  ASSERT_TRUE(a);
  // Any scalar times the identity is the identity again, so accepting this share would give a
  // result that depends on neither the PIN nor the scalars.
  const std::string identity(32, '\0');
  std::string non_canonical(32, '\xff');
  struct Case {
    const char* what;
    std::string share;
  };
  // The short and long rows are one byte off the right length. The last row is a valid share,
  // refused only because it equals our own.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"short", a->share.substr(0, 31)},
      {"long", a->share + "x"},
      {"identity element", identity},
      {"not a canonical encoding", non_canonical},
      {"our own share sent back", a->share},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Our own share in the transcript is correct each time, so the refusal comes from the host's
    // share.
    EXPECT_FALSE(finish(*a, Role::kCandidate, transcript(a->share, c.share)));
  }
  // A share that is not ours in the transcript is refused too.
  auto b = start_with_scalar("042917", counting_from(33));
  EXPECT_FALSE(finish(*a, Role::kCandidate, transcript(b->share, b->share)));
  // A tag of another length never matches.
  auto ok = finish(*a, Role::kCandidate, transcript(a->share, b->share));
  // The same start state finishes with a proper share, so the refusals above were due to the
  // shares and did not use up or damage that state.
  ASSERT_TRUE(ok);
  EXPECT_FALSE(tag_matches(as_text(ok->candidate_tag).substr(0, 31), ok->candidate_tag));
  EXPECT_FALSE(tag_matches("", ok->candidate_tag));
  // A zero scalar makes no share.
  EXPECT_FALSE(start_with_scalar("042917", Scalar{}));
  // Fresh scalars: two starts never send the same share.
  EXPECT_NE(start("042917")->share, start("042917")->share);
}

}  // namespace
}  // namespace qf::pairing::cpace
