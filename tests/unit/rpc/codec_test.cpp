// Message codec: exact bytes both ways, and the failure texts of malformed
// input.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/rpc/grpc_frame.hpp"
#include "core/rpc/messages.hpp"

namespace qf::rpc {
namespace {

// Two lower-case digits a byte, one space between bytes and none at either end. The expected
// literals are written the same way, so encodings can be compared as plain text.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, a byte such as 0xc4 would be negative and its
  // shift would index before the table. Here it gives 'c' and '4'.
  for (const unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Undoes hex(): spaces are skipped and digits taken two at a time, so every byte must be written
// with both digits. std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Ties encode, encoded_length and decode to one literal, so an encoder and a decoder that are
// wrong in the same way still fail. The ASSERT leaves only this helper; the calling test goes on
// with its next message.
template <class M>
void expect_round_trip(const M& m, std::string_view expected_hex) {
  SCOPED_TRACE(expected_hex);
  EXPECT_EQ(hex(encode(m)), expected_hex);
  EXPECT_EQ(encoded_length(m), unhex(expected_hex).size());
  auto back = decode<M>(unhex(expected_hex));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(RpcCodec, EncodesExactBytesAndReadsThemBack) {
  expect_round_trip(SyncRequest{}, "");
  expect_round_trip(ClipMetadata{}, "");
  expect_round_trip(SyncResponse{}, "");
  expect_round_trip(SyncRequest{"default"}, "0a 07 64 65 66 61 75 6c 74");
  // An optional message that is present but empty is still written, as tag 0a and length 0. With
  // nullopt, as in the next case, field 1 is missing altogether.
  expect_round_trip(ClipAnnouncement{ClipMetadata{}, "", ""}, "0a 00");
  expect_round_trip(ClipAnnouncement{std::nullopt, "ab", "t"}, "12 02 61 62 1a 01 74");
  ClipMetadata md;
  md.mime_types = {"", "a"};
  // The empty string in a list keeps its place as 22 00, unlike a single string field, which is
  // left out when empty.
  expect_round_trip(md, "22 00 22 01 61");
  expect_round_trip(PayloadChunk{"c", 0, 1, "", ""}, "0a 01 63 18 01");
  expect_round_trip(PairingRequest{"", "", "", 0, "", "", ""}, "");
  // A varint carries seven bits a byte, lowest first: 123456 = 64 + 68 * 128 + 7 * 16384, hence c0
  // c4 07, with the high bit set on all but the last.
  expect_round_trip(PairingConfirmation{"", 123456, ""}, "10 c0 c4 07");
  // The exchange's fields, numbered after the older ones.
  expect_round_trip(PairingRequest{"", "", "", 0, "", "", "s"}, "3a 01 73");
  expect_round_trip(PairingConfirmation{"", 0, "t"}, "1a 01 74");
  expect_round_trip(PairingConfirmation{"", 0, "t", "f"}, "1a 01 74 22 01 66");
  expect_round_trip(PairingAck{false, "", "", "t", "k"}, "22 01 74 2a 01 6b");
  expect_round_trip(PairingAck{false, "", "", "t", "k", "f"}, "22 01 74 2a 01 6b 32 01 66");
  // A negative number is sign-extended to 64 bits before it is written, so -1 takes the full ten
  // varint bytes.
  expect_round_trip(ClipRevocation{"x", "", -1, ""}, "0a 01 78 18 ff ff ff ff ff ff ff ff ff 01");
  expect_round_trip(PeerSyncEntry{"p", "", 70000, "", true, 0, "", ""}, "0a 01 70 18 f0 a2 04 28 01");
  expect_round_trip(SyncResponse{{ClipAnnouncement{}}, {PeerSyncEntry{}}, "m"}, "0a 00 12 00 1a 01 6d");
  expect_round_trip(PairingResponse{true, "h", "", "", "", "linux-x64", "", ""},
                    "08 01 12 01 68 32 09 6c 69 6e 75 78 2d 78 36 34");
  expect_round_trip(PairingResponse{false, "", "", "", "", "", "", "y"}, "42 01 79");
  // Three levels: response, clip, metadata.
  ClipAnnouncement clip;
  // The lengths nest: the metadata is 0x29 = 41 bytes, its own tag and length add 2 and the
  // preview field 4, which makes the clip 0x2f = 47. The empty string between fields 5 and 7
  // leaves no trace.
  clip.metadata = ClipMetadata{"id", "n", 5, {"text/plain"}, 3, "", std::string(12, '\x01'), true, 60};
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // end there.
  clip.preview_ciphertext = std::string("\x00\xff", 2);
  expect_round_trip(SyncResponse{{clip}, {}, ""},
                    "0a 2f 0a 29 0a 02 69 64 12 01 6e 18 05 22 0a 74 65 78 74 2f 70 6c 61 69 6e 28 03 3a 0c "
                    "01 01 01 01 01 01 01 01 01 01 01 01 40 01 48 3c 12 02 00 ff");
}

TEST(RpcCodec, ReadsTheLenientForms) {
  // uint32 keeps the low 32 bits; a bool is any non-zero varint.
  auto port = decode<PeerSyncEntry>(unhex("18 80 80 80 80 10"));  // 2^32
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port->port, 0u);
  // This is 2^32 + 1, so only the 1 is left.
  auto big = decode<PeerSyncEntry>(unhex("18 81 80 80 80 10"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->port, 1u);
  auto pinned = decode<ClipMetadata>(unhex("40 02"));
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE(pinned->is_pinned);
  // Unknown fields of every wire type are skipped and not written again.
  auto unknown = decode<SyncRequest>(unhex("78 05 79 01 02 03 04 05 06 07 08 7a 02 61 62 7b 08 01 7c 7d 01 02 03 04 0a 01 6d"));
  // The input holds field 15 as varint, fixed64, length-delimited, group and fixed32, then the
  // mesh "m". A skip of the wrong length would lose the mesh or fail.
  ASSERT_TRUE(unknown.ok()) << unknown.error().message;
  EXPECT_EQ(unknown->mesh, "m");
  EXPECT_EQ(hex(encode(*unknown)), "0a 01 6d");
  // The last value of a scalar wins; a repeated metadata merges into the first.
  auto merged = decode<ClipAnnouncement>(unhex("0a 05 0a 01 61 22 00 0a 05 0a 01 62 22 00"));
  ASSERT_TRUE(merged.ok());
  // Both metadata carry an id and one empty mime type: the id is replaced by the later one, while
  // the list grows to two entries.
  EXPECT_EQ(merged->metadata->clip_id, "b");
  EXPECT_EQ(merged->metadata->mime_types.size(), 2u);
  // Arbitrary bytes in a bytes field pass.
  auto chunk = decode<PayloadChunk>(unhex("22 02 ff fe"));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->chunk_ciphertext, std::string("\xff\xfe"));
}

TEST(RpcCodec, RefusesMalformedInputWithItsText) {
  const std::string p = "failed to decode Protobuf message: ";
  struct Case {
    const char* what;
    std::string text;
    std::string bytes;
  };
  // SyncResponse > clips > metadata > clip_id with a bad byte.
  const std::string nested_bad = "0a 06 0a 04 0a 02 c3 28";
  // Wire bytes with the full text expected. An error while a known field is read names that field;
  // one in a tag or in a skipped field does not. So 0a 05 61, which promises five bytes and has
  // one, names SyncRequest.mesh, but 79 01, an unknown fixed64 cut short, is a plain underflow.
  // The key 80 80 80 80 80 01 is 2^35, too large for 32 bits.
  const std::vector<std::pair<std::string, std::string>> sync_cases = {
      {"0a 01 ff", p + "SyncRequest.mesh: invalid string value: data is not UTF-8 encoded"},
      {"08 01", p + "SyncRequest.mesh: invalid wire type: Varint (expected LengthDelimited)"},
      {"00", p + "invalid tag value: 0"},
      {"0e", p + "invalid wire type value: 6"},
      {"0f", p + "invalid wire type value: 7"},
      {"0a 05 61", p + "SyncRequest.mesh: buffer underflow"},
      {"80", p + "invalid varint"},
      {"0a ff ff ff ff ff ff ff ff ff 02", p + "SyncRequest.mesh: invalid varint"},
      {"80 80 80 80 80 01", p + "invalid key value: 34359738368"},
      {"79 01", p + "buffer underflow"},
      {"7c", p + "unexpected end group tag"},
      {"7b 74", p + "unexpected end group tag"},
      {"7b", p + "invalid varint"},
  };
  for (const auto& [bytes, text] : sync_cases) {
    auto r = decode<SyncRequest>(unhex(bytes));
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error().message, text) << bytes;
  }
  auto nested = decode<SyncResponse>(unhex(nested_bad));
  ASSERT_FALSE(nested.ok());
  // The path reads from the innermost field outwards. The byte c3 opens a two-byte UTF-8 sequence
  // that 28 cannot continue.
  EXPECT_EQ(nested.error().message,
            p + "ClipMetadata.clip_id: ClipAnnouncement.metadata: SyncResponse.clips: invalid string value: "
                "data is not UTF-8 encoded");
  auto pinned_ld = decode<ClipMetadata>(unhex("42 00"));
  ASSERT_FALSE(pinned_ld.ok());
  EXPECT_EQ(pinned_ld.error().message,
            p + "ClipMetadata.is_pinned: invalid wire type: LengthDelimited (expected Varint)");
  // A field inside a nested message that runs past the message's end.
  auto past = decode<ClipAnnouncement>(unhex("0a 02 0a 03 61 62 63"));
  ASSERT_FALSE(past.ok());
  // The metadata is given 2 bytes, which the inner tag and length use up. The three text bytes do
  // exist in the input, so this is an exceeded length and not an underflow, and it is reported for
  // the outer field.
  EXPECT_EQ(past.error().message, p + "ClipAnnouncement.metadata: delimited length exceeded");
  auto cert = decode<PairingRequest>(unhex("1a 01 80"));
  ASSERT_FALSE(cert.ok());
  EXPECT_EQ(cert.error().message,
            p + "PairingRequest.certificate_der: invalid string value: data is not UTF-8 encoded");
}

TEST(RpcCodec, LimitsNestedGroups) {
  // Depth 2 gives 7b 7b 7c 7c: every group is properly closed, so nothing but the depth can be
  // refused.
  auto groups = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += '\x7b';  // field 15, start group
    for (int i = 0; i < depth; ++i) s += '\x7c';
    return s;
  };
  EXPECT_TRUE(decode<SyncRequest>(groups(100)).ok());
  auto deep = decode<SyncRequest>(groups(101));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "failed to decode Protobuf message: recursion limit reached");
}

// decode_owned gives what decode gives; a large payload becomes the input
// buffer itself, with room left behind it for the tag.
TEST(RpcCodec, OwnedDecodingKeepsALargePayloadInItsBuffer) {
  ClipAnnouncement big;
  big.metadata = ClipMetadata{"id-1", "origin", 5, {"text/plain"}, 200000, "", std::string(12, 'n'), false, 60};
  big.preview_ciphertext = std::string(200000, 'c');
  big.auth_tag = std::string(16, 't');
  ClipAnnouncement twice = big;  // two payload fields on the wire: the later one counts
  twice.preview_ciphertext = std::string(70000, 'd');
  // Appends a second payload by hand: 12 is field 2, length-delimited, and 05 the length of
  // "later". The large payload before it must give way to a short one.
  const std::string repeated = encode(big) + "\x12\x05" + std::string("later");
  ClipAnnouncement later = big;
  later.preview_ciphertext = "later";
  PayloadChunk chunk{"c", 1, 2, std::string(65536, 'x'), ""};
  ClipAnnouncement small = big;
  small.preview_ciphertext = "tiny";

  struct Case {
    std::string bytes;
  } cases[] = {{encode(big)}, {encode(twice) + encode(big)}, {repeated}, {encode(small)}};
  for (const auto& c : cases) {
    auto copied = decode<ClipAnnouncement>(c.bytes);
    std::string buffer = c.bytes;
    // Has to be read before the move. A large string keeps its allocation when moved, so an equal
    // capacity afterwards points to the same buffer.
    const size_t capacity = buffer.capacity();
    auto owned = decode_owned<ClipAnnouncement>(std::move(buffer));
    ASSERT_TRUE(copied.ok() && owned.ok());
    EXPECT_EQ(*owned, *copied);
    // The two cases that end with a short payload, "later" and "tiny", are checked for content
    // only.
    if (owned->preview_ciphertext.size() >= 65536) {
      EXPECT_EQ(owned->preview_ciphertext.capacity(), capacity);
      EXPECT_GE(owned->preview_ciphertext.capacity(), owned->preview_ciphertext.size() + 16);
    }
  }
  // The loop only compares the two decoders with each other; this pins the result to a message
  // built by hand.
  EXPECT_EQ(*decode_owned<ClipAnnouncement>(std::string(repeated)), later);
  EXPECT_EQ(*decode_owned<PayloadChunk>(encode(chunk)), chunk);
  // Errors as decode has them.
  auto bad = decode_owned<ClipAnnouncement>(encode(big).substr(0, 1000));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, decode<ClipAnnouncement>(encode(big).substr(0, 1000)).error().message);
}

// The in-place reading gives decode's chunk, its bytes viewed in the input
// (a repeated field: the later one), and decode's errors.
TEST(RpcCodec, ChunkReadInPlaceViewsItsBytes) {
  PayloadChunk big{"c", 1, 2, std::string(65536, 'x'), "tag"};
  PayloadChunk small{"c", 0, 1, "tiny", ""};
  PayloadChunk empty{"c", 0, 0, "", ""};
  // Encodings laid end to end decode as one merged message. The second writes nothing but its
  // payload, its other fields being at their defaults, so id, index, total and tag stay those of
  // the first.
  const std::string twice = encode(big) + encode(PayloadChunk{"", 0, 0, "later", ""});
  PayloadChunk later = big;
  later.chunk_ciphertext = "later";
  for (const std::string& bytes : {encode(big), encode(small), encode(empty), twice}) {
    auto want = decode<PayloadChunk>(bytes);
    // Starts out non-empty so that the chunk without a payload shows the view is reset and not
    // just left alone.
    std::string_view view = "stale";
    auto got = decode_chunk_in_place(bytes, view);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_TRUE(got->chunk_ciphertext.empty());
    EXPECT_EQ(view, want->chunk_ciphertext);
    if (!view.empty()) {
      // The view must lie within the input, so it is good only as long as the input string lives
      // and is unchanged.
      EXPECT_GE(view.data(), bytes.data());
      EXPECT_LE(view.data() + view.size(), bytes.data() + bytes.size());
    }
    got->chunk_ciphertext = std::string(view);
    EXPECT_EQ(*got, *want);
  }
  EXPECT_EQ(*decode<PayloadChunk>(twice), later);
  std::string_view view;
  const std::string cut = encode(big).substr(0, 1000);
  auto bad = decode_chunk_in_place(cut, view);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, decode<PayloadChunk>(cut).error().message);
}

// A parser whose readers hand their buffers back: messages of any sizes,
// fed in pieces cut anywhere, come out exactly as sent, never with bytes of
// an earlier, longer message that held the same buffer.
TEST(RpcFrames, RecycledBuffersHoldOnlyTheirOwnMessage) {
  std::vector<std::string> sent;
  std::string wire;
  for (size_t i = 0; i < 40; ++i) {
    // Mixes empty, short and long messages: lengths start 65536, 7920, 15839, 89293, 0. Long ones
    // are followed by shorter ones, which is where leftover bytes would show.
    const size_t len = i % 5 == 4 ? 0 : (i * 7919) % 70000 + (i % 3 == 0 ? 65536 : 1);
    std::string m(len, '\0');
    // The alphabet starts one letter later in each message, so bytes left from a neighbour differ
    // at the same position.
    for (size_t j = 0; j < len; ++j) m[j] = static_cast<char>('a' + (i + j) % 26);
    append_frame_prefix(wire, m.size());
    wire += m;
    sent.push_back(std::move(m));
  }
  // Steps of 1 and 3 cut inside the five-byte prefix; 65541 is that prefix plus 65536, so the
  // first piece ends exactly with the first message.
  for (const size_t step : {size_t{1}, size_t{3}, size_t{4096}, size_t{65541}, wire.size()}) {
    FrameParser parser(kMaxMessageSize256, "receiving response");
    std::deque<std::string> out;
    std::vector<std::string> got;
    for (size_t at = 0; at < wire.size(); at += step) {
      parser.feed(reinterpret_cast<const uint8_t*>(wire.data()) + at, std::min(step, wire.size() - at), out);
      while (!out.empty()) {
        // Copied, because the parser may overwrite the buffer once it is handed back on the next
        // line.
        got.push_back(out.front());
        parser.recycle(std::move(out.front()));
        out.pop_front();
      }
    }
    ASSERT_FALSE(parser.failure().has_value());
    EXPECT_FALSE(parser.mid_frame());
    EXPECT_EQ(got, sent) << "step " << step;
  }

  // A short message after a long one is read into the long one's buffer.
  FrameParser parser(kMaxMessageSize256, "receiving response");
  std::deque<std::string> out;
  std::string two;
  append_frame_prefix(two, 100000);
  two += std::string(100000, 'L');
  parser.feed(reinterpret_cast<const uint8_t*>(two.data()), two.size(), out);
  ASSERT_EQ(out.size(), 1u);
  const char* buffer = out.front().data();
  parser.recycle(std::move(out.front()));
  // Drops the moved-from string, so that the next message is the only one in the queue.
  out.clear();
  two.clear();
  append_frame_prefix(two, 20);
  two += std::string(20, 's');
  parser.feed(reinterpret_cast<const uint8_t*>(two.data()), two.size(), out);
  ASSERT_EQ(out.size(), 1u);
  // The same address proves the reuse, and the comparison after it that the length shrank to 20
  // with no 'L' left.
  EXPECT_EQ(out.front().data(), buffer);
  EXPECT_EQ(out.front(), std::string(20, 's'));
}

}  // namespace
}  // namespace qf::rpc
