/*
 * Maps raw input bytes to browser actions. decode_browser_key settles single-byte keys at once;
 * after an Esc it reads on through next_byte and hands over to decode_csi or decode_ss3 according
 * to the second byte. Unknown sequences become kIgnore, while failures of the input callbacks are
 * passed up as errors.
 */
#include "cli/interactive_history/keys.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace qf {

namespace {

BrowserKey key(BrowserAction a) { return BrowserKey{a, 0}; }

// One more byte of a sequence: nothing when none came in time.
Result<std::optional<uint8_t>> next_byte(const KeyInput& in) {
  // The wait applies to each byte separately, not to the sequence as a whole.
  QF_TRY(ready, in.poll(kEscapeByteWaitMs));
  if (!ready) return std::optional<uint8_t>{};
  uint8_t b = 0;
  QF_TRY(n, in.read(b));
  if (n == 0) return std::optional<uint8_t>{};
  return std::optional<uint8_t>(b);
}

BrowserKey decode_tilde(std::string_view params) {
  // Only the number before the first semicolon counts, so "3;5" is still Delete and the modifier
  // is dropped. Empty, partly numeric or overflowing numbers are ignored.
  std::string_view num = params.substr(0, params.find(';'));
  int value = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size()) return key(BrowserAction::kIgnore);
  switch (value) {
    case 1: case 7: return key(BrowserAction::kHome);
    case 3: return key(BrowserAction::kDelete);
    case 4: case 8: return key(BrowserAction::kEnd);
    case 5: return key(BrowserAction::kPageUp);
    case 6: return key(BrowserAction::kPageDown);
    default: return key(BrowserAction::kIgnore);
  }
}

Result<BrowserKey> decode_csi(const KeyInput& in) {
  std::string bytes;
  bool final_seen = false;
  // The cap keeps an endless run of parameter bytes from holding the browser in this loop.
  while (bytes.size() < 16) {
    QF_TRY(b, next_byte(in));
    if (!b) break;
    bytes.push_back(static_cast<char>(*b));
    // A CSI sequence ends at the first byte from 64 to 126. Digits (48 to 57) and the semicolon
    // (59) lie below that range and are collected as parameters.
    if (*b >= 64 && *b <= 126) {
      final_seen = true;
      break;
    }
  }
  (void)final_seen;  // without a final byte the last byte collected stands in for it
  if (bytes.empty()) return key(BrowserAction::kIgnore);
  // For letter keys the parameters are not looked at: "1;5A" moves up just like a plain "A".
  char fin = bytes.back();
  switch (fin) {
    case 'A': return key(BrowserAction::kUp);
    case 'B': return key(BrowserAction::kDown);
    case 'C': return key(BrowserAction::kRight);
    case 'D': return key(BrowserAction::kLeft);
    case 'H': return key(BrowserAction::kHome);
    case 'F': return key(BrowserAction::kEnd);
    case '~': return decode_tilde(std::string_view(bytes).substr(0, bytes.size() - 1));
    default: return key(BrowserAction::kIgnore);
  }
}

Result<BrowserKey> decode_ss3(const KeyInput& in) {
  QF_TRY(b, next_byte(in));
  if (!b) return key(BrowserAction::kIgnore);
  switch (*b) {
    case 'A': return key(BrowserAction::kUp);
    case 'B': return key(BrowserAction::kDown);
    case 'C': return key(BrowserAction::kRight);
    case 'D': return key(BrowserAction::kLeft);
    case 'F': return key(BrowserAction::kEnd);
    case 'H': return key(BrowserAction::kHome);
    default: return key(BrowserAction::kIgnore);
  }
}

}  // namespace

Result<BrowserKey> decode_browser_key(uint8_t first, const KeyInput& in) {
  switch (first) {
    // Raw mode does not turn carriage return into newline, so Enter normally arrives as 13.
    case 13: case 10: return key(BrowserAction::kEnter);
    // 3 and 4 are Ctrl-C and Ctrl-D. In raw mode they come in as plain bytes, with no signal or
    // end of input, so quitting on them has to be done here.
    case 3: case 4: case 'q': case 'Q': return key(BrowserAction::kQuit);
    case 127: case 8: case 'd': case 'D': return key(BrowserAction::kDelete);
    case 'p': case 'P': return key(BrowserAction::kPin);
    case 27: break;
    default:
      if (first >= '0' && first <= '9') return BrowserKey{BrowserAction::kDigit, first - '0'};
      return key(BrowserAction::kIgnore);
  }
  QF_TRY(b, next_byte(in));
  if (!b) return key(BrowserAction::kQuit);  // a lone Esc
  if (*b == '[') return decode_csi(in);
  if (*b == 'O') return decode_ss3(in);
  // Esc followed by another byte, as sent for Alt with a key, is consumed whole, so that byte does
  // not act as a key of its own.
  return key(BrowserAction::kIgnore);
}

}  // namespace qf
