// Chunks taken as their bytes arrive: whatever the field order, wherever the
// stream is cut and whenever the sink takes over, each chunk comes out as the
// message decoder reads it.

#include <gtest/gtest.h>

#include <deque>

#include "core/rpc/chunk_sink.hpp"
#include "core/rpc/protobuf_wire.hpp"

namespace qf::rpc {
namespace {

struct Got {
  PayloadChunk head;  // without its bytes
  std::string bytes;
  bool operator==(const Got&) const = default;
};

void put_bytes_field(std::string& out, uint32_t field, std::string_view v) {
  wire::put_varint(out, field << 3 | 2);
  wire::put_varint(out, v.size());
  out += v;
}

std::string bytes_of(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Message bodies in the orders peers may use.
std::vector<std::string> bodies() {
  std::vector<std::string> out;
  auto chunk = [](std::string id, uint64_t index, std::string bytes, std::string tag = {}) {
    PayloadChunk c;
    c.clip_id = std::move(id);
    c.chunk_index = index;
    c.total_chunks = 9;
    c.chunk_ciphertext = std::move(bytes);
    c.chunk_auth_tag = std::move(tag);
    return encode(c);
  };
  out.push_back(chunk("clip-1:chunk:0", 0, bytes_of(100000, 'a')));  // bytes last, many pieces
  out.push_back(chunk("clip-1", 1, "x"));
  out.push_back("");                                                     // every field at its default
  out.push_back(chunk("clip-1", 2, bytes_of(3000, 'b'), "tag"));        // a field after the bytes
  out.push_back(chunk(std::string(5000, 'i'), 3, bytes_of(70000, 'c')));  // a head too long to wait for
  std::string first;  // the bytes first, the other fields after them
  put_bytes_field(first, 4, bytes_of(80000, 'd'));
  wire::put_varint(first, 2 << 3);
  wire::put_varint(first, 4);
  out.push_back(first);
  std::string twice;  // a field given twice: the last one counts
  put_bytes_field(twice, 4, "early");
  put_bytes_field(twice, 1, "clip-2");
  put_bytes_field(twice, 4, bytes_of(5000, 'e'));
  out.push_back(twice);
  return out;
}

std::vector<Got> decoded(const std::vector<std::string>& bodies) {
  std::vector<Got> out;
  for (const auto& b : bodies) {
    std::string_view bytes;
    auto c = decode_chunk_in_place(b, bytes);
    EXPECT_TRUE(c.ok());
    out.push_back({*c, std::string(bytes)});
  }
  return out;
}

struct Recorder {
  std::vector<Got> got;
  size_t announced = 0;
  ChunkReader reader() {
    return {[this](const PayloadChunk& head, size_t length) {
              got.push_back({head, {}});
              announced = length;
              return true;
            },
            [this](std::string_view bytes) { got.back().bytes += bytes; }};
  }
};

TEST(RpcChunkSink, ChunksComeOutAsTheDecoderReadsThemWhereverTheStreamIsCut) {
  const auto sent = bodies();
  std::string wire;
  for (const auto& b : sent) {
    append_frame_prefix(wire, b.size());
    wire += b;
  }
  const auto want = decoded(sent);
  const auto* data = reinterpret_cast<const uint8_t*>(wire.data());
  // The sink takes over at `from`: before it the parser gathers messages
  // whole (a reader that comes late), one may be under way there.
  for (const size_t from : {size_t{0}, size_t{3}, size_t{50000}, size_t{100010}, wire.size() / 2}) {
    for (const size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{65541}, wire.size()}) {
      FrameParser parser(kMaxMessageSize256, "receiving response");
      std::deque<std::string> whole;
      Recorder rec;
      ChunkSink sink(rec.reader());
      parser.feed(data, from, whole);
      for (const auto& m : whole) sink.message(m);
      const size_t gathered = whole.size();
      parser.set_sink(&sink);
      for (size_t at = from; at < wire.size(); at += step)
        parser.feed(data + at, std::min(step, wire.size() - at), whole);
      EXPECT_EQ(whole.size(), gathered);
      ASSERT_FALSE(sink.failure()) << sink.failure()->message;
      EXPECT_FALSE(parser.mid_frame());
      EXPECT_EQ(sink.messages(), sent.size());
      EXPECT_EQ(rec.got, want) << "from " << from << ", step " << step;
    }
  }
}

TEST(RpcChunkSink, ABrokenMessageOrAReaderThatStopsEndsIt) {
  std::string bad;  // a length past the end of the message
  wire::put_varint(bad, 1 << 3 | 2);
  wire::put_varint(bad, 50);
  bad += "short";
  std::string_view ignored;
  const auto expected = decode_chunk_in_place(bad, ignored);
  ASSERT_FALSE(expected.ok());
  PayloadChunk good;
  good.chunk_ciphertext = "later";

  for (const bool stop : {false, true}) {
    std::string wire;
    for (const auto& b : {stop ? encode(good) : bad, encode(good)}) {
      append_frame_prefix(wire, b.size());
      wire += b;
    }
    Recorder rec;
    ChunkReader reader = rec.reader();
    if (stop) reader.begin = [&rec](const PayloadChunk& head, size_t) {
      rec.got.push_back({head, {}});
      return false;
    };
    ChunkSink sink(std::move(reader));
    FrameParser parser(kMaxMessageSize256, "receiving response");
    std::deque<std::string> whole;
    parser.set_sink(&sink);
    parser.feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), whole);
    EXPECT_TRUE(sink.stopped());
    if (stop) {
      EXPECT_FALSE(sink.failure());
      ASSERT_EQ(rec.got.size(), 1u);
      EXPECT_EQ(rec.got[0].bytes, "");
    } else {
      ASSERT_TRUE(sink.failure());
      EXPECT_EQ(sink.failure()->code, StatusCode::Internal);
      EXPECT_EQ(sink.failure()->message, expected.error().message);
      EXPECT_TRUE(rec.got.empty());
    }
  }
}

}  // namespace
}  // namespace qf::rpc
