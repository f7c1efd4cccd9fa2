/*
 * Checks the JSON line that carries a clip event, in both directions and with its refusals, and
 * the channel that hands events to subscribers. The line tests are plain calls, while the channel
 * test runs as a coroutine on a runtime, where publishing never waits for the reader.
 */
#include <gtest/gtest.h>

#include "core/hooks/watch_event.hpp"
#include "core/hooks/watch_stream.hpp"

namespace qf {
namespace {

TEST(WatchEventLine, NineKeysInOrderAndBack) {
  // The text holds a quote, a newline and a control byte, to cover three kinds of escape, and the
  // negative time must survive unchanged.
  WatchClipEvent e{"c1", "work", "text/plain", "remote", "swallow", "", "t\"\n\x01", "t", -7};
  const std::string line = serialize_watch_clip_event_json(e);
  EXPECT_EQ(line,
            R"({"clip_id":"c1","mesh":"work","mime":"text/plain","origin":"remote","disposition":"swallow","matched_prefix":"","text":"t\"\n\u0001","stripped_text":"t","timestamp_ms":-7})");
  auto back = parse_watch_clip_event("  " + line + "\n");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  // The parser also takes a bare array, with the values in the same order as the keys.
  auto array = parse_watch_clip_event(R"(["c1","work","text/plain","remote","swallow","","t\"\n\u0001","t",-7])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, e);
}

TEST(WatchEventLine, Refusals) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"clip_id":"c"})", "missing field `mesh`"},
      {R"({"clip_id":"c","clip_id":"d"})", "duplicate field `clip_id`"},
      {R"(["a","b"])", "struct WatchClipEvent with 9 elements"},
      {R"({"clip_id":"c","mesh":"m","mime":"t","origin":"o","disposition":"keep","matched_prefix":null,"text":"x","stripped_text":"x","timestamp_ms":1})",
       "invalid type: null"},
      {R"({"clip_id":"c","mesh":"m","mime":"t","origin":"o","disposition":"keep","matched_prefix":"","text":"x","stripped_text":"x","timestamp_ms":1.5})",
       "expected i64"},
      {"not json", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_watch_clip_event(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.line << "\n  got: " << r.error().message;
  }
}

TEST(ClipEventChannel, SlowReceiverSkipsWhatFellOutOfTheRing) {
  auto rt = std::move(rt::Runtime::build()).value();
  ClipEventChannel ch;
  auto texts = rt->block_on([&]() -> rt::Task<std::vector<std::string>> {
    // Subscribing comes first, and the loop below never suspends, so all 300 events are published
    // before the first recv.
    auto r = ch.subscribe(co_await asio::this_coro::executor);
    for (int i = 0; i < 300; ++i) {
      WatchClipEvent e;
      e.text = std::to_string(i);
      ch.publish(e);
    }
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back((co_await r->recv())->text);
    // Closing ends the stream once what is still held has been read.
    ch.close();
    int rest = 0;
    while (co_await r->recv()) ++rest;
    got.push_back(std::to_string(rest));
    co_return got;
  }());
  // The ring keeps the newest 256 of 300 events, so reading starts at 300 - 256 = 44. Three reads
  // leave 256 - 3 = 253.
  EXPECT_EQ(texts, (std::vector<std::string>{"44", "45", "46", "253"}));
}

}  // namespace
}  // namespace qf
