// The three fallback records: what a reply must look like to be read, the
// one written form, and the content fields decoded.
#include "core/peer_http/fallback_records.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(FallbackRecords, PeerDtoItems) {
  const std::string full =
      R"({"peer_id":"p1","host":"10.0.0.2","port":5288,"cert_fingerprint":"ab","is_trusted":true,)"
      R"("paired_at_ms":-5,"platform":"linux-x64","version":"0.13.0","extra":{"x":[null]}})";
  auto got = parse_peer_dto_items("[" + full + "]");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (PeerDtoItem{"p1", "10.0.0.2", 5288, "ab", true, -5, "linux-x64", "0.13.0"}));
  // Absent optional keys take their defaults; the array form is read in field order.
  got = parse_peer_dto_items(R"( [{"peer_id":"p2","host":"h","port":0},)"
                             R"(["p3","h3",65535,"",false,0,"android","1"]] )");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], (PeerDtoItem{"p2", "h", 0, "", false, 0, "", ""}));
  EXPECT_EQ((*got)[1], (PeerDtoItem{"p3", "h3", 65535, "", false, 0, "android", "1"}));
  EXPECT_EQ(parse_peer_dto_items("[]"), std::vector<PeerDtoItem>{});

  const char* rejected[] = {
      R"([{"peer_id":"a","host":"h","port":70000}])",
      R"([{"peer_id":"a","host":"h","port":-1}])",
      R"([{"peer_id":"a","host":"h","port":5288.0}])",
      R"([{"peer_id":"a","host":"h","port":5e3}])",
      R"([{"peer_id":"a","host":"h"}])",
      R"([{"peer_id":"a","port":1}])",
      R"([{"host":"h","port":1}])",
      R"([{"peer_id":null,"host":"h","port":1}])",
      R"([{"peer_id":"a","host":"h","port":1,"platform":null}])",
      R"([{"peer_id":"a","host":"h","port":1,"is_trusted":"true"}])",
      R"([{"peer_id":"a","host":"h","port":1,"paired_at_ms":9223372036854775808}])",
      R"([{"peer_id":"a","peer_id":"b","host":"h","port":1}])",
      R"([{"peer_id":"a","host":"h","port":1},{"peer_id":"b"}])",
      R"([["a","h",1]])",
      R"({"peer_id":"a","host":"h","port":1})",
      R"([{"peer_id":"a","host":"h","port":1}] x)",
      R"([{"peer_id":"a","host":"h","port":1},])",
      "[\"\xff\"]",
      "",
      "null",
  };
  for (const char* r : rejected) EXPECT_EQ(parse_peer_dto_items(r), std::nullopt) << r;
}

TEST(FallbackRecords, ClipSummaries) {
  auto got = parse_clip_summaries(R"([{"clip_id":"a"},{"clipId":"b"},{"size":1},["c"]])");
  ASSERT_TRUE(got);
  std::vector<ClipSummaryFallbackDto> want{{"a"}, {"b"}, {""}, {"c"}};
  EXPECT_EQ(*got, want);
  const char* rejected[] = {
      R"([{"clip_id":"a","clipId":"a"}])",
      R"([{"clip_id":"a","clip_id":"b"}])",
      R"([{"clipId":7}])",
      R"([{"clip_id":null}])",
      R"([["a","b"]])",
      R"([[]])",
      R"(["a"])",
      R"({"clipId":"a"})",
  };
  for (const char* r : rejected) EXPECT_EQ(parse_clip_summaries(r), std::nullopt) << r;
}

TEST(FallbackRecords, AnnounceItems) {
  auto got = parse_announce_items(R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":12}])");
  ASSERT_TRUE(got);
  MeshRestAnnounceItem minimal;
  minimal.clip_id = "c";
  minimal.origin_node_id = "o";
  minimal.timestamp_ms = 12;
  EXPECT_EQ(*got, std::vector<MeshRestAnnounceItem>{minimal});

  MeshRestAnnounceItem full{"c", "o", "work", -3, {"image/png", "x-qf-dims:1x1"}, 18446744073709551615u, true, 60,
                            "AAAA", "YWJj", "", "00ff", "ZA=="};
  std::string text = write_announce_item(full);
  got = parse_announce_items("[" + text + "]");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<MeshRestAnnounceItem>{full});
  got = parse_announce_items(R"([["c","o","work",-3,["image/png","x-qf-dims:1x1"],18446744073709551615,true,60,)"
                             R"("AAAA","YWJj","","00ff","ZA=="]])");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<MeshRestAnnounceItem>{full});

  const char* rejected[] = {
      R"([{"origin_node_id":"o","timestamp_ms":1}])",
      R"([{"clip_id":"c","timestamp_ms":1}])",
      R"([{"clip_id":"c","origin_node_id":"o"}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":1.5}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":9223372036854775808}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":1,"payload_size_bytes":-1}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":1,"mime_types":"text/plain"}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":1,"mime_types":[1]}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":1,"mime_types":null}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":1,"nonce":null}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":1,"is_pinned":1}])",
      R"([{"clip_id":"c","origin_node_id":"o","timestamp_ms":1,"mesh":"a","mesh":"b"}])",
      R"({"clip_id":"c","origin_node_id":"o","timestamp_ms":1})",
  };
  for (const char* r : rejected) EXPECT_EQ(parse_announce_items(r), std::nullopt) << r;
}

TEST(FallbackRecords, WrittenFormIsCompactWithThirteenKeysInOrder) {
  vault::StoredClipEntry clip;
  clip.clip_id = "0b5e2f0c-8d1a-4c53-9a55-3f1c2d4e5f60";
  clip.origin_node_id = "ash-lee-kestrel";
  clip.timestamp_ms = 1700000000000;
  clip.mime_types = {"text/plain", "x-qf-source:\"quoted\""};
  clip.payload_size_bytes = 5;
  clip.ttl_seconds = 0;
  clip.nonce = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\xff", 12);
  std::string payload = "hello" + std::string(16, '\x11');  // ciphertext and tag
  EXPECT_EQ(write_announce_item(announce_item_for_clip(clip, "default", payload)),
            R"({"clip_id":"0b5e2f0c-8d1a-4c53-9a55-3f1c2d4e5f60","origin_node_id":"ash-lee-kestrel",)"
            R"("mesh":"default","timestamp_ms":1700000000000,"mime_types":["text/plain","x-qf-source:\"quoted\""],)"
            R"("payload_size_bytes":5,"is_pinned":false,"ttl_seconds":0,"nonce_base64":"AAECAwQFBgcICQr/",)"
            R"("ciphertext_base64":"aGVsbG8=","auth_tag_base64":"EREREREREREREREREREREQ==",)"
            R"("nonce":"000102030405060708090aff","encrypted_payload_base64":""})");
  // Shorter than a tag: all ciphertext, empty tag.
  auto short_item = announce_item_for_clip(clip, "work", "abc");
  EXPECT_EQ(short_item.ciphertext_base64, "YWJj");
  EXPECT_EQ(short_item.auth_tag_base64, "");
  EXPECT_EQ(short_item.mesh, "work");
}

TEST(FallbackRecords, AnnouncedContent) {
  struct Case {
    std::string nonce_b64, ct_b64, tag_b64, nonce_hex, payload_b64;
    std::optional<std::string> nonce;
    std::string ciphertext, tag;
  } cases[] = {
      {"AAECAwQFBgcICQoL", "YWJj", "ZA==", "ffff", "eHl6", std::string("\0\1\2\3\4\5\6\7\10\11\12\13", 12), "abc", "d"},
      // Hex only when base64 is empty; white space trimmed, either case.
      {"", "", "", " 0A0b ", "eHl6", std::string("\x0a\x0b"), "xyz", ""},
      {"", "", "", "", "", std::string(), "", ""},
      // A field that does not decode: the nonce is no value, the rest empty.
      {"AAECAwQFBgcICQo", "YWJ", "ZA=", "00", "", std::nullopt, "", ""},
      {"", "YW Jj", "ZB==", "0g", "", std::nullopt, "", ""},
      {"", "", "", "abc", "YWJj", std::nullopt, "abc", ""},
      {"=AAA", "YWJjZA==\n", "ZA==", "", "", std::nullopt, "", "d"},
  };
  for (const auto& c : cases) {
    MeshRestAnnounceItem item;
    item.nonce_base64 = c.nonce_b64;
    item.ciphertext_base64 = c.ct_b64;
    item.auth_tag_base64 = c.tag_b64;
    item.nonce = c.nonce_hex;
    item.encrypted_payload_base64 = c.payload_b64;
    auto got = decode_announced_content(item);
    EXPECT_EQ(got.nonce, c.nonce) << c.nonce_b64 << " / " << c.nonce_hex;
    EXPECT_EQ(got.ciphertext, c.ciphertext) << c.ct_b64;
    EXPECT_EQ(got.tag, c.tag) << c.tag_b64;
  }
  EXPECT_EQ(encode_record_hex(std::string("\x00\xab\xff", 3)), "00abff");
}

}  // namespace
}  // namespace qf
