#pragma once
// Keys of the terminal history browser: single bytes and the escape
// sequences of the usual terminals, read with short waits so a lone Esc is
// told apart from the start of a sequence.

#include <cstdint>
#include <functional>

#include "core/base/error.hpp"

namespace qf {

enum class BrowserAction {
  kIgnore, kUp, kDown, kLeft, kRight, kPageUp, kPageDown, kHome, kEnd,
  kEnter, kQuit, kDelete, kPin, kDigit,
};

struct BrowserKey {
  BrowserAction action = BrowserAction::kIgnore;
  int digit = 0;  // kDigit
};

// Where the bytes after the first come from: `poll` waits up to the given
// milliseconds for a byte (false on time-out or interruption); `read` gives
// the number of bytes read into `byte` (0 or 1; 0 on interruption).
struct KeyInput {
  std::function<Result<bool>(int timeout_ms)> poll;
  std::function<Result<int>(uint8_t& byte)> read;
};

// How long a byte of an escape sequence is waited for.
inline constexpr int kEscapeByteWaitMs = 15;

// Decodes the key that begins with `first`, reading the rest of an escape
// sequence from `in`. Errors are those of `in`.
Result<BrowserKey> decode_browser_key(uint8_t first, const KeyInput& in);

}  // namespace qf
