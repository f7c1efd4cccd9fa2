// Strict value conversion: decimal digits only (an optional sign), no blanks,
// no radix prefixes, exact range per type. Defaults go through the same path.

#include <cctype>
#include <limits>

#include "cli/command_line/parser.hpp"

namespace qf::cli {
namespace {

// Parses [+]digits into a value of at most `max`. Leading zeros are decimal,
// never octal.
bool parse_unsigned(const std::string& text, std::uint64_t max, std::uint64_t& out, std::string& why) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  // A lone "+" ends up here too, because the sign has already been skipped; it gets the invalid
  // digit message, not the empty string one.
  if (i == text.size()) {
    why = text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
    return false;
  }
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    // isdigit is undefined for negative arguments other than EOF, so a byte above 127 must become
    // unsigned first.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isdigit(c)) {
      why = "invalid digit found in string";
      return false;
    }
    std::uint64_t d = c - '0';
    // Tested before the multiplication, so v * 10 + d can neither wrap nor pass max. With max
    // 65535 and v 6553, digit 5 passes (65530 / 10 is 6553) and digit 6 is refused (65529 / 10 is
    // 6552).
    if (v > (max - d) / 10) {
      why = "number too large to fit in target type (at most " + std::to_string(max) + ")";
      return false;
    }
    v = v * 10 + d;
  }
  // Written only on success; after a failure the caller's value is unchanged and why holds the
  // reason.
  out = v;
  return true;
}

bool parse_i32(const std::string& text, std::int32_t& out, std::string& why) {
  bool negative = !text.empty() && text[0] == '-';
  std::string rest = negative ? text.substr(1) : text;
  // parse_unsigned skips a leading plus, so without this check "-+5" would be read as -5.
  if (negative && !rest.empty() && rest[0] == '+') {
    why = "invalid digit found in string";
    return false;
  }
  // The magnitude of the lowest value is one above the highest.
  std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  std::uint64_t mag = 0;
  if (!parse_unsigned(rest, limit, mag, why)) {
    // Recognized by the start of the message parse_unsigned writes, so the two texts must change
    // together. Otherwise "-2147483649" would report the magnitude limit 2147483648 instead of the
    // signed lower bound.
    if (why.rfind("number too large", 0) == 0)
      why = negative ? "number too small to fit in target type (at least -2147483648)"
                     : "number too large to fit in target type (at most 2147483647)";
    return false;
  }
  // Negated in 64 bits because the magnitude 2147483648 does not fit in an int32_t, while the
  // result -2147483648 does.
  out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(mag)) : static_cast<std::int32_t>(mag);
  return true;
}

}  // namespace

// The type picks which alternative the Value holds, so code reading it must ask for the matching
// one; text and path both give a string. On nullopt, why has been set.
std::optional<Value> convert_value(ValueType type, const std::string& text, std::string& why) {
  std::uint64_t u = 0;
  switch (type) {
    case ValueType::kText:
      return Value{text};
    case ValueType::kPath:
      if (text.empty()) {
        why = "a path must not be empty";
        return std::nullopt;
      }
      return Value{text};
    case ValueType::kUnsignedSize:
    case ValueType::kU64:
      if (!parse_unsigned(text, std::numeric_limits<std::uint64_t>::max(), u, why)) return std::nullopt;
      return Value{u};
    case ValueType::kU32:
      if (!parse_unsigned(text, std::numeric_limits<std::uint32_t>::max(), u, why)) return std::nullopt;
      // The cast loses nothing, since the parse was capped at this type's maximum.
      return Value{static_cast<std::uint32_t>(u)};
    case ValueType::kU16:
      if (!parse_unsigned(text, std::numeric_limits<std::uint16_t>::max(), u, why)) return std::nullopt;
      return Value{static_cast<std::uint16_t>(u)};
    case ValueType::kI32: {
      std::int32_t i = 0;
      if (!parse_i32(text, i, why)) return std::nullopt;
      return Value{i};
    }
    // The match is exact: "True", "1" and "yes" are refused.
    case ValueType::kBool:
      if (text == "true") return Value{true};
      if (text == "false") return Value{false};
      why = "possible values: true, false";
      return std::nullopt;
  }
  why = "unknown value type";
  return std::nullopt;
}

}  // namespace qf::cli
