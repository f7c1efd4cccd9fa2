#pragma once
// The one strict JSON reader and the one writer of every state file, IPC line
// and HTTP body.
//
// Reading: a key given twice in one object rejects the document (a caller may
// name maps whose format keeps the later entry instead); integers are
// read with exact range checks (16.0, 1e1 and out-of-range values are refused);
// null is accepted only where a field is optional; unknown keys are skipped; a
// record may also be given as an array of its field values in field order.
//
// Writing: pretty() gives two-space indentation, ": " after keys, "{}" and "[]"
// when empty, raw UTF-8 and no final line feed; keys keep insertion order.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace qf::json {

using Json = nlohmann::ordered_json;

// Parses one whole document; anything but white space after it is an error.
// Nesting deeper than 128 levels is refused.
Result<Json> parse_strict(std::string_view text);

// Maps (not records) whose file format says that a key given twice keeps its
// later entry, each named by the chain of object keys that leads to it from
// the root, e.g. {"window_geometry"}. Every other object keeps the strict
// duplicate rule.
struct LastEntryWins {
  std::vector<std::vector<std::string_view>> maps;
};
Result<Json> parse_strict(std::string_view text, const LastEntryWins& keep_later);

std::string pretty(const Json& v);
std::string compact(const Json& v);

// The name of a JSON value's kind for messages: "null", "boolean", "integer", ...
std::string describe(const Json& v);

// Conversions of one value with exact type and range checks. `expected` names
// the wanted type in messages (e.g. "u16", "a string").
Result<bool> to_bool(const Json& v);
Result<std::string> to_string(const Json& v);
Result<double> to_double(const Json& v);
Result<int64_t> to_int(const Json& v, int64_t min, int64_t max, std::string_view expected);
Result<uint64_t> to_uint(const Json& v, uint64_t max, std::string_view expected);

template <class T>
Result<T> to(const Json& v);

template <> inline Result<bool> to<bool>(const Json& v) { return to_bool(v); }
template <> inline Result<std::string> to<std::string>(const Json& v) { return to_string(v); }
template <> inline Result<double> to<double>(const Json& v) { return to_double(v); }
template <> inline Result<int64_t> to<int64_t>(const Json& v) {
  return to_int(v, INT64_MIN, INT64_MAX, "i64");
}
template <> inline Result<int32_t> to<int32_t>(const Json& v) {
  QF_TRY(x, to_int(v, INT32_MIN, INT32_MAX, "i32"));
  return static_cast<int32_t>(x);
}
template <> inline Result<uint64_t> to<uint64_t>(const Json& v) { return to_uint(v, UINT64_MAX, "u64"); }
template <> inline Result<uint32_t> to<uint32_t>(const Json& v) {
  QF_TRY(x, to_uint(v, UINT32_MAX, "u32"));
  return static_cast<uint32_t>(x);
}
template <> inline Result<uint16_t> to<uint16_t>(const Json& v) {
  QF_TRY(x, to_uint(v, UINT16_MAX, "u16"));
  return static_cast<uint16_t>(x);
}
template <> inline Result<uint8_t> to<uint8_t>(const Json& v) {
  QF_TRY(x, to_uint(v, UINT8_MAX, "u8"));
  return static_cast<uint8_t>(x);
}
// A list of values of one type.
Result<std::vector<std::string>> to_string_list(const Json& v);

// One record given as an object or as an array of its field values.
class Record {
 public:
  // `fields` are the record's field names in declaration order (the order of
  // the array form).
  static Result<Record> open(const Json& v, std::string_view record_name,
                             std::initializer_list<std::string_view> fields);

  // The value of a field, or nullptr when absent.
  const Json* find(std::string_view field) const;

  // A field that must be present and not null.
  template <class T>
  Result<T> required(std::string_view field) const {
    const Json* v = find(field);
    if (!v) return Error(missing(field));
    return annotate(to<T>(*v), field);
  }
  // An absent field takes the default; null is an error.
  template <class T>
  Result<T> or_default(std::string_view field, T dflt) const {
    const Json* v = find(field);
    if (!v) return dflt;
    return annotate(to<T>(*v), field);
  }
  // Absent or null gives nothing.
  template <class T>
  Result<std::optional<T>> optional(std::string_view field) const {
    const Json* v = find(field);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = annotate(to<T>(*v), field);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }

  std::string missing(std::string_view field) const;

 private:
  template <class T>
  static Result<T> annotate(Result<T> r, std::string_view field) {
    if (r) return r;
    return Error(std::string(r.error().message) + " for field `" + std::string(field) + "`");
  }
  std::string name_;
  std::vector<std::pair<std::string_view, const Json*>> values_;
};

}  // namespace qf::json
