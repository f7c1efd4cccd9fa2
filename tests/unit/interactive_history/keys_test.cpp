/*
 * Feeds key bytes to decode_browser_key from an in-memory queue and checks the action, the digit
 * and how many bytes stay unread. The first byte goes in as an argument; later ones are reached
 * through a KeyInput whose two callbacks ask whether a byte is waiting and then take it. An empty
 * queue stands for silence after the last byte, so a lone Esc or a sequence cut short is tested
 * without a real delay.
 */
#include "cli/interactive_history/keys.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace qf {
namespace {

// Bytes that arrive one after another within the wait, then nothing.
struct Scripted {
  std::deque<uint8_t> bytes;
  // Counts the waits, which shows whether a key made the decoder look for more bytes.
  int polls = 0;
  // Both callbacks hold a pointer to this object, so it must outlive the KeyInput and stay in
  // place while decoding.
  KeyInput input() {
    return KeyInput{[this](int timeout) -> Result<bool> {
                      EXPECT_EQ(timeout, kEscapeByteWaitMs);
                      ++polls;
                      return !bytes.empty();
                    },
                    [this](uint8_t& b) -> Result<int> {
                      if (bytes.empty()) return 0;
                      b = bytes.front();
                      bytes.pop_front();
                      return 1;
                    }};
  }
};

BrowserAction decode(const std::string& seq, size_t* left = nullptr) {
  Scripted s;
  // Byte 0 is handed over directly, so the queue starts at index 1: Esc, "[", "A" queues just "["
  // and "A".
  for (size_t i = 1; i < seq.size(); ++i) s.bytes.push_back(static_cast<uint8_t>(seq[i]));
  auto k = decode_browser_key(static_cast<uint8_t>(seq[0]), s.input());
  EXPECT_TRUE(k.ok());
  if (left) *left = s.bytes.size();
  return k->action;
}

TEST(BrowserKeys, SingleBytesAndSequences) {
  using A = BrowserAction;
  struct Case {
    std::string seq;
    A action;
  };
  for (const auto& c : std::vector<Case>{
           {"\r", A::kEnter}, {"\n", A::kEnter}, {"\x03", A::kQuit}, {"\x04", A::kQuit}, {"q", A::kQuit},
           {"Q", A::kQuit}, {"\x7f", A::kDelete}, {"\x08", A::kDelete}, {"d", A::kDelete}, {"D", A::kDelete},
           {"p", A::kPin}, {"P", A::kPin}, {"x", A::kIgnore}, {"7", A::kDigit},
           {"\x1b", A::kQuit},                       // lone Esc
           {"\x1bx", A::kIgnore},                    // Esc then another key
           {"\x1b[A", A::kUp}, {"\x1b[B", A::kDown}, {"\x1b[C", A::kRight}, {"\x1b[D", A::kLeft},
           {"\x1b[H", A::kHome}, {"\x1b[F", A::kEnd},
           {"\x1b[1~", A::kHome}, {"\x1b[7~", A::kHome}, {"\x1b[3~", A::kDelete}, {"\x1b[4~", A::kEnd},
           {"\x1b[8~", A::kEnd}, {"\x1b[5~", A::kPageUp}, {"\x1b[6~", A::kPageDown},
           {"\x1b[3;5~", A::kDelete},                // modifiers after ";"
           {"\x1b[9~", A::kIgnore}, {"\x1b[~", A::kIgnore}, {"\x1b[x~", A::kIgnore},
           {"\x1b[1;5A", A::kUp},                    // ctrl+up still moves
           {"\x1b[", A::kIgnore},                    // nothing after "["
           {"\x1b[3", A::kIgnore},                   // cut short: "3" stands as final byte
           {"\x1bOA", A::kUp}, {"\x1bOB", A::kDown}, {"\x1bOC", A::kRight}, {"\x1bOD", A::kLeft},
           {"\x1bOH", A::kHome}, {"\x1bOF", A::kEnd}, {"\x1bOZ", A::kIgnore}, {"\x1bO", A::kIgnore}}) {
    EXPECT_EQ(decode(c.seq), c.action) << "sequence bytes: " << c.seq.size();
  }
}

TEST(BrowserKeys, DigitsAndWhatASequenceLeavesUnread) {
  Scripted s;
  auto k = decode_browser_key('0', s.input());
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->digit, 0);
  EXPECT_EQ(s.polls, 0);  // a plain key waits for nothing

  size_t left = 0;
  EXPECT_EQ(decode("\x1b[Aq", &left), BrowserAction::kUp);
  EXPECT_EQ(left, 1u);  // the next key stays for the next pass
  // A run-away sequence stops after 16 bytes.
  EXPECT_EQ(decode("\x1b[" + std::string(20, '1') + "~", &left), BrowserAction::kIgnore);
  // Behind Esc come 22 bytes: "[", twenty "1" and "~". The "[" and 16 more are read, 17 in total,
  // which leaves 5.
  EXPECT_EQ(left, 5u);
}

TEST(BrowserKeys, InputErrorsEndTheDecode) {
  KeyInput failing{[](int) -> Result<bool> { return Error("poll failed"); },
                   [](uint8_t&) -> Result<int> { return 0; }};
  // 27 is Esc, which makes the decoder poll for a following byte and so meet the error; a plain
  // key would return without polling.
  auto k = decode_browser_key(27, failing);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message, "poll failed");
}

}  // namespace
}  // namespace qf
