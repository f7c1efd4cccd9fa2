/*
 * Checks how a clip's marker list is turned into its wire form and back. Entries that must not be
 * seen in clear are gathered into a single sealed entry, which stands where the first of them
 * stood and records the position of each, so opening can rebuild the exact list. The tests cover
 * the round trip, the need for a key, and refusals. For the refusals, record builds plaintexts by
 * hand, which lets malformed contents arrive under a valid seal.
 */
#include "core/vault/sealed_markers.hpp"

#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/vault/markers.hpp"
#include "core/vault/seal.hpp"

namespace qf::vault {
namespace {

using List = std::vector<std::string>;

// Keys made from different fills differ in all their bytes, so the fill number alone identifies a
// key in the cases below.
Key32 key_of(uint8_t fill) {
  Key32 k;
  k.bytes.fill(fill);
  return k;
}

std::string joined(const List& l) {
  std::string out;
  for (const auto& e : l) out += e + "\n";
  return out;
}

// Plaintext of the sealed entry, version 1: (u32 position, u32 length, bytes)…
std::string record(std::initializer_list<std::pair<uint32_t, std::string>> entries, uint8_t version = 1) {
  // The version byte comes first, then an 8-byte header and the text for each entry. With {1,
  // "x-qf-source:S"} that is 1 + 8 + 13 = 22 bytes.
  std::string out(1, static_cast<char>(version));
  for (const auto& [pos, text] : entries) {
    // Position and length are written most significant byte first, so 13 becomes 00 00 00 0d.
    for (uint32_t v : {pos, static_cast<uint32_t>(text.size())})
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    out += text;
  }
  return out;
}

const std::string kSecret = "after-revoke-secret-7391";

TEST(SealedMarkers, RoundTripsEveryShapeAndShowsNothingInClear) {
  // The secret also appears in base64 here, which is why the search below looks for both
  // spellings.
  const std::string plain = kPlainB64Marker.data() + base64_encode(kSecret);
  const std::vector<List> lists = {
      {},
      {"text/plain"},
      {"image/png", "x-qf-dims:640×480"},
      {"text/plain", plain},
      // Not side by side: "text/plain" between two sealed entries stays put.
      {"text/html", "x-qf-source:Firefox " + kSecret, "text/plain", plain},
      {"application/x-quillfern-files", "x-qf-files:2 files: " + kSecret + ".pdf, b.txt", "x-qf-source:Files"},
      {"image/png", "x-qf-dims:1×1", "x-qf-file:" + kSecret + ".png", "x-custom"},
      // A held entry that looks like the wire form travels inside it.
      {"text/plain", "x-qf-sealed:abc", plain},
      // Even a main type of a sealed kind keeps its place.
      {"x-qf-source:odd", "text/plain"},
  };
  const Key32 key = key_of(7);
  for (const List& l : lists) {
    SCOPED_TRACE(joined(l));
    auto wire = seal_wire_markers(l, "clip-1", key);
    ASSERT_TRUE(wire.ok());
    // Starting first at the list's size lets min settle on the lowest sealed index.
    size_t sealed = 0, first = l.size();
    for (size_t i = 0; i < l.size(); ++i)
      if (travels_sealed(l[i])) {
        ++sealed;
        first = std::min(first, i);
      }
    if (sealed == 0) {
      EXPECT_EQ(*wire, l);
    } else {
      // All sealed entries collapse into one: the four-entry list with a source and a plain marker
      // becomes 4 - 2 + 1 = 3 entries, with the sealed one at index 1.
      ASSERT_EQ(wire->size(), l.size() - sealed + 1);
      EXPECT_TRUE((*wire)[first].starts_with(kSealedMarker));
      const std::string text = joined(*wire);
      EXPECT_EQ(text.find(kSecret), std::string::npos);
      EXPECT_EQ(text.find(base64_encode(kSecret)), std::string::npos);
      for (const auto& e : *wire) EXPECT_TRUE(e.starts_with(kSealedMarker) || !travels_sealed(e)) << e;
    }
    auto back = open_wire_markers(*wire, "clip-1", key);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, l);
  }
}

TEST(SealedMarkers, FreshNonceEveryTimeAndNoKeyOnlyWhenNothingToSeal) {
  const List l = {"text/plain", "x-qf-plain-b64:aGk="};
  auto a = seal_wire_markers(l, "c", key_of(1));
  auto b = seal_wire_markers(l, "c", key_of(1));
  ASSERT_TRUE(a.ok() && b.ok());
  // List, clip id and key are equal, so only a new nonce can make the two sealed entries differ.
  EXPECT_NE((*a)[1], (*b)[1]);
  EXPECT_FALSE(seal_wire_markers(l, "c", std::nullopt).ok());
  // Dimensions travel in clear, so this list needs no key.
  auto plain_only = seal_wire_markers({"image/png", "x-qf-dims:1×1"}, "c", std::nullopt);
  ASSERT_TRUE(plain_only.ok());
  EXPECT_EQ(*plain_only, (List{"image/png", "x-qf-dims:1×1"}));
}

TEST(SealedMarkers, RefusesWhatDoesNotOpenOrDoesNotFit) {
  const Key32 key = key_of(3);
  const List good = *seal_wire_markers({"text/html", "x-qf-source:S", "text/plain", "x-qf-plain-b64:aGk="}, "c", key);
  // Seals a hand-made plaintext under the matching key and clip id, so a refusal must come from
  // its contents or its place, not from a failed decryption.
  auto sealed_list = [&](const std::string& plaintext, size_t at = 1) {
    List l = {"text/html", "text/plain"};
    l.insert(l.begin() + static_cast<std::ptrdiff_t>(at), seal_marker_entry(plaintext, "c", key));
    return l;
  };
  std::string tampered = good[1];
  // Base64 padding takes at most the last two characters, so this hits a data character, and the
  // choice between 'A' and 'B' always changes it.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // The defaults match the key and clip id used for sealing; only the first two cases override
  // them.
  struct Case {
    const char* what;
    List wire;
    std::string clip_id = "c";
    uint8_t key_fill = 3;
  };
  // Some sizes are chosen to miss by little: 27 bytes is one short of a 12-byte nonce plus a
  // 16-byte tag, 15 bytes cut the 13-byte text after 6, and two extra zero bytes cannot form an
  // 8-byte header. Position 9 lies beyond a rebuilt list of four entries.
  const std::vector<Case> cases = {
      {"another key", good, "c", 4},
      {"another clip's record", good, "d"},
      {"tampered", {good[0], tampered, good[2]}},
      {"not base64", {"text/html", "x-qf-sealed:@@@@", "text/plain"}},
      {"shorter than nonce and tag", {"text/html", "x-qf-sealed:" + base64_encode(std::string(27, 'x'))}},
      {"two sealed entries", {good[0], good[1], good[1], good[2]}},
      {"no entries", sealed_list(record({}))},
      {"unknown format", sealed_list(record({{1, "x-qf-source:S"}}, 2))},
      {"empty plaintext", sealed_list("")},
      {"first not where the marker stands", sealed_list(record({{2, "x-qf-source:S"}}))},
      {"positions not ascending", sealed_list(record({{1, "x-qf-source:S"}, {1, "x-qf-file:f"}}))},
      {"position past the list", sealed_list(record({{1, "x-qf-source:S"}, {9, "x-qf-file:f"}}))},
      {"entry of another kind", sealed_list(record({{1, "text/plain"}}))},
      {"truncated length", sealed_list(record({{1, "x-qf-source:S"}}).substr(0, 15))},
      {"truncated header", sealed_list(record({{1, "x-qf-source:S"}}) + std::string(2, '\0'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(open_wire_markers(c.wire, c.clip_id, key_of(c.key_fill)).ok());
  }
  // The same plaintext well placed opens.
  auto ok = open_wire_markers(sealed_list(record({{1, "x-qf-source:S"}, {3, "x-qf-file:f"}})), "c", key);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  // Positions refer to the rebuilt list: the sealed entries take 1 and 3, and the clear ones fill
  // 0 and 2 in their order.
  EXPECT_EQ(*ok, (List{"text/html", "x-qf-source:S", "text/plain", "x-qf-file:f"}));
}

}  // namespace
}  // namespace qf::vault
