// The envelope's streaming reader against the rules of the program's strict
// JSON reader, and the hand-written writer read back.
#include "daemon/bluetooth/envelope.hpp"

#include <gtest/gtest.h>

namespace qf::bluetooth {
namespace {

TEST(BleEnvelope, WriterAndReaderAgree) {
  // The length 3 is given because the payload starts with a zero byte, at which a plain C string
  // would end.
  BleClipEnvelope e{"id \"1\"", "n\\1", "text/plain", -5, true, vault::to_secure(std::string("\0\x7f\xff", 3))};
  auto json = serialize_ble_clip_envelope(e);
  // The payload is written as an array of unsigned byte values, so \x7f becomes 127 and \xff
  // becomes 255. Quotes and backslashes in the ids are escaped.
  EXPECT_EQ(vault::as_view(json), R"({"clip_id":"id \"1\"","origin_peer_id":"n\\1","mime_type":"text/plain",)"
                                  R"("created_at_ms":-5,"is_pinned":true,"payload":[0,127,255]})");
  auto back = parse_ble_clip_envelope(vault::as_view(json));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->clip_id, e.clip_id);
  EXPECT_EQ(back->origin_peer_id, e.origin_peer_id);
  EXPECT_EQ(back->created_at_ms, -5);
  EXPECT_TRUE(back->is_pinned);
  EXPECT_EQ(back->payload, e.payload);
}

TEST(BleEnvelope, ReaderCases) {
  // The five fields before the payload, without braces, so that each case can add its own payload,
  // a repeated field or nothing at all.
  const std::string base = R"("clip_id":"a","origin_peer_id":"n","mime_type":"t","created_at_ms":1,"is_pinned":false)";
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // An envelope may be an object, where unknown fields are skipped, or an array of exactly six
  // values in field order. Payload elements must be integers from 0 to 255: 256, -1, 1.0 and a
  // nested array are refused, and so is a base64 string in place of the array.
  const Case cases[] = {
      {"{" + base + R"(,"payload":[1,2]})", ""},
      {"{" + base + R"(,"extra":{"x":[1,{"y":2}]},"payload":[],"more":null}  )", ""},
      {R"(["a","n","t",1,false,[1,2]])", ""},
      {"{" + base + "}", "missing field `payload`"},
      {"{" + base + R"(,"payload":[],"clip_id":"b"})", "duplicate field `clip_id`"},
      {"{" + base + R"(,"payload":[256]})", "invalid value: integer `256`, expected u8 in `payload`"},
      {"{" + base + R"(,"payload":[-1]})", "invalid value in `payload`, expected u8"},
      {"{" + base + R"(,"payload":[1.0]})", "invalid value in `payload`, expected u8"},
      {"{" + base + R"(,"payload":[[1]]})", "invalid type: sequence element in `payload`, expected u8"},
      {"{" + base + R"(,"payload":"AQI="})", "invalid type for field `payload`, expected a sequence"},
      {R"({"clip_id":1})", "invalid type for field `clip_id`, expected a string"},
      {R"(["a","n","t",1.5,false,[]])", "invalid value for field `created_at_ms`, expected i64"},
      {R"(["a","n","t",1,false,[],7])", "trailing elements in BleClipEnvelope"},
      {R"(["a","n","t",1,false])", "missing field `payload`"},
      {"\"text\"", "invalid type: expected struct BleClipEnvelope"},
  };
  // Messages are compared whole, not in part; a text accepted by mistake shows up as "ok" against
  // the expected message.
  for (const auto& c : cases) {
    auto r = parse_ble_clip_envelope(c.json);
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("ok") : r.error().message, c.error) << c.json;
  }
  // Spaces after the closing brace were accepted in the table, but other text or a second object
  // is not. Only the refusal is checked here, not its wording.
  EXPECT_FALSE(parse_ble_clip_envelope("{" + base + R"(,"payload":[]} x)").ok());
  EXPECT_FALSE(parse_ble_clip_envelope("{" + base + R"(,"payload":[]})" + "{}").ok());
}

}  // namespace
}  // namespace qf::bluetooth
