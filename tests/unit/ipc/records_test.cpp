/*
 * Pins down the JSON lines exchanged over IPC, in both directions and to the byte. Records are
 * serialized and compared with literal lines, and lines are parsed and then written again, so the
 * text stands in for comparing records field by field. Other tables list inputs that may deviate
 * from the written form and the exact error text, with its column, for those that may not. The
 * last test covers wipe(), which clears a string's buffer.
 */
#include <gtest/gtest.h>

#include "core/ipc_records/records.hpp"

namespace qf::ipc {
namespace {

TEST(IpcRecords, WrittenExactly) {
  struct Case {
    IpcRequest req;
    const char* line;
  } requests[] = {
      {req::Ping{}, R"({"type":"Ping"})"},
      {req::Status{}, R"({"type":"Status"})"},
      {req::NotifyClip{"abc123", "default", std::nullopt},
       R"({"type":"NotifyClip","payload":{"clip_id":"abc123","mesh":"default","disposition":null}})"},
      {req::NotifyClip{"abc123", "", "keep", true},
       R"({"type":"NotifyClip","payload":{"clip_id":"abc123","mesh":"","disposition":"keep","push":true}})"},
      {req::Copy{"a\"b\\c\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9", "text/plain", "work", true, "skip"},
       R"({"type":"Copy","payload":{"text":"a\"b\\c\b\t\n\f\r\u0001\u001f/)"
       "\x7f\xc3\xa9"
       R"(","mime":"text/plain","mesh":"work","skip_local_clipboard":true,"disposition":"skip"}})"},
      {req::Paste{}, R"({"type":"Paste","payload":{"target":null}})"},
      {req::Pair{"123456"}, R"({"type":"Pair","payload":{"pin":"123456"}})"},
      {req::SetEngine{"x"}, R"({"type":"SetEngine","payload":{"engine":"x"}})"},
      {req::Watch{std::nullopt, {}, false, true, "keep"},
       R"({"type":"Watch","payload":{"mesh":null,"prefixes":[],"case_sensitive":false,"strip_prefix":true,"disposition":"keep"}})"},
      {req::Watch{"m", {"a", "b"}, true, false, std::nullopt},
       R"({"type":"Watch","payload":{"mesh":"m","prefixes":["a","b"],"case_sensitive":true,"strip_prefix":false,"disposition":null}})"},
  };
  for (const auto& c : requests) {
    EXPECT_EQ(serialize_ipc_request(c.req), c.line);
    auto back = parse_ipc_request(c.line);
    ASSERT_TRUE(back.ok()) << c.line << ": " << back.error().message;
    // Writing the parsed record again must give the same line; a field lost or altered in parsing
    // would show here, as long as it is written out.
    EXPECT_EQ(serialize_ipc_request(*back), c.line);
  }
  struct RCase {
    // The Status case carries 18446744073709551615, the largest 64-bit unsigned value, which would
    // lose digits if it passed through a double or a signed integer.
    IpcResponse resp;
    const char* line;
  } responses[] = {
      {resp::Pong{}, R"({"type":"Pong"})"},
      {resp::Status{"n", "daemon", 2, 18446744073709551615u},
       R"({"type":"Status","payload":{"node_id":"n","engine":"daemon","peers_count":2,"clips_count":18446744073709551615}})"},
      {resp::CopySuccess{"c", 5}, R"({"type":"CopySuccess","payload":{"clip_id":"c","bytes":5}})"},
      {resp::CopySuccess{"c", 5, true}, R"({"type":"CopySuccess","payload":{"clip_id":"c","bytes":5,"pushed":true}})"},
      {resp::PasteSuccess{"t\n", "text/plain"}, R"({"type":"PasteSuccess","payload":{"text":"t\n","mime":"text/plain"}})"},
      {resp::PairResult{true, "ok"}, R"({"type":"PairResult","payload":{"success":true,"message":"ok"}})"},
      {resp::SetEngineSuccess{"e"}, R"({"type":"SetEngineSuccess","payload":{"engine":"e"}})"},
      {resp::WatchSubscribed{"m", "keep"}, R"({"type":"WatchSubscribed","payload":{"mesh":"m","disposition":"keep"}})"},
      {resp::Error{"Clip blob not found"}, R"({"type":"Error","payload":{"message":"Clip blob not found"}})"},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(serialize_ipc_response(c.resp), c.line);
    auto back = parse_ipc_response(c.line);
    ASSERT_TRUE(back.ok()) << c.line << ": " << back.error().message;
    EXPECT_EQ(serialize_ipc_response(*back), c.line);
  }
}

// Field order is free, unknown fields are skipped at both levels even when nested, and white space
// around the record may include Unicode spaces such as U+00A0, U+2028 and U+3000. Missing optional
// fields take defaults that differ by record: an absent mesh becomes null in Copy and Watch but an
// empty string in NotifyClip.
TEST(IpcRecords, LenientWhereTheFormatAllows) {
  struct Case {
    const char* line;
    const char* written;  // the record decoded, written again
  } cases[] = {
      {R"({"payload":null,"type":"Ping"})", R"({"type":"Ping"})"},
      {R"({"type":"Ping","payload":null})", R"({"type":"Ping"})"},
      {" \t{\"type\":\"Ping\"}\r\n\u00a0", R"({"type":"Ping"})"},
      {"\xe2\x80\xa8{ \"type\" : \"Ping\" }\xe3\x80\x80", R"({"type":"Ping"})"},
      {R"({"payload":{"pin":"1"},"type":"Pair"})", R"({"type":"Pair","payload":{"pin":"1"}})"},
      {R"({"type":"Copy","payload":{"text":"t","mime":"m"}})",
       R"({"type":"Copy","payload":{"text":"t","mime":"m","mesh":null,"skip_local_clipboard":false,"disposition":null}})"},
      {R"({"type":"NotifyClip","payload":{"clip_id":"c"}})",
       R"({"type":"NotifyClip","payload":{"clip_id":"c","mesh":"","disposition":null}})"},
      {R"({"type":"Watch","payload":{}})",
       R"({"type":"Watch","payload":{"mesh":null,"prefixes":[],"case_sensitive":false,"strip_prefix":false,"disposition":null}})"},
      {R"({"x":{"a":[1,{"b":2}]},"type":"Paste","payload":{"y":[[]],"target":"3"},"z":null})",
       R"({"type":"Paste","payload":{"target":"3"}})"},
  };
  for (const auto& c : cases) {
    auto r = parse_ipc_request(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message;
    // Comparing the rewritten line makes the defaults visible, since the writer spells out fields
    // the input left away.
    EXPECT_EQ(serialize_ipc_request(*r), c.written);
  }
}

TEST(IpcRecords, DecodingMessages) {
  struct Case {
    const char* line;
    std::string message;
  } requests[] = {
      {R"({"type":"ping"})",
       "unknown variant `ping`, expected one of `Ping`, `Status`, `Copy`, `Paste`, `Pair`, `SetEngine`, `Watch`, "
       "`NotifyClip` at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \r\n", "EOF while parsing a value at line 1 column 0"},
      {R"({"payload":null})", "missing field `type` at line 1 column 16"},
      {R"({"type":"Ping","payload":{}})", "invalid type: map, expected unit variant IpcRequest::Ping at line 1 column 27"},
      {R"({"type":"Pair"})", "missing field `payload` at line 1 column 15"},
      {R"({"type":"Pair","payload":{}})", "missing field `pin` at line 1 column 27"},
      {R"({"type":"Copy","payload":{"text":"t"}})", "missing field `mime` at line 1 column 37"},
      {R"({"type":"Pair","payload":[]})", "invalid type: sequence, expected struct variant IpcRequest::Pair at line 1 column 27"},
      {R"({"type":"Pair","payload":{"pin":5}})", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {R"({"type":"Copy","payload":{"text":"t","mime":"m","skip_local_clipboard":null}})",
       "invalid type: null, expected a boolean at line 1 column 75"},
      {R"({"type":"Watch","payload":{"prefixes":null}})", "invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"([1])", "invalid type: sequence, expected adjacently tagged enum IpcRequest at line 1 column 3"},
      {R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"Ping"} x)", "at line 1 column"},
  };
  for (const auto& c : requests) {
    auto r = parse_ipc_request(c.line);
    // Stops the test here, because error() below needs a failed result.
    ASSERT_FALSE(r.ok()) << c.line;
    // An expected text that begins with "at line" is just a fragment to be found somewhere in the
    // message. The case with stray text after the record uses it, so neither its wording nor its
    // exact column is fixed.
    if (c.message.rfind("at line", 0) == 0) {
      EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message) << c.line;
    }
  }
  // The two number cases fail differently: 1.0 is a floating point value and so the wrong type,
  // while -1 is an integer whose value does not fit an unsigned field.
  struct RCase {
    const char* line;
    std::string message;
  } responses[] = {
      {R"({"type":"Ping"})",
       "unknown variant `Ping`, expected one of `Pong`, `Status`, `CopySuccess`, `PasteSuccess`, `PairResult`, "
       "`SetEngineSuccess`, `WatchSubscribed`, `Error` at line 1 column 14"},
      {R"({"type":"Error"})", "missing field `payload` at line 1 column 16"},
      {R"({"type":"CopySuccess","payload":{"clip_id":"c","bytes":1.0}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 58"},
      {R"({"type":"CopySuccess","payload":{"clip_id":"c","bytes":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 57"},
      {R"({"type":"Status","payload":{"node_id":"n","engine":"e","peers_count":1}})",
       "missing field `clips_count` at line 1 column 71"},
  };
  for (const auto& c : responses) {
    auto r = parse_ipc_response(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().message, c.message) << c.line;
  }
}

TEST(IpcRecords, WipeClearsTheWholeCapacity) {
  std::string s(100, 'x');
  // Shortening keeps the buffer, so old "x" bytes remain behind the new end; a wipe that went by
  // size() would miss them.
  s.resize(10);
  const char* data = s.data();
  size_t cap = s.capacity();
  wipe(s);
  EXPECT_TRUE(s.empty());
  // The buffer must be the same one, neither freed nor replaced, or the loop below would read
  // memory the string no longer owns.
  EXPECT_EQ(s.data(), data);
  // Runs to the old capacity, at least 100, and not to the length of 10.
  for (size_t i = 0; i < cap; ++i) ASSERT_EQ(data[i], 0) << i;
}

}  // namespace
}  // namespace qf::ipc
