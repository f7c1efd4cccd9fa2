/*
 * Writes a clip envelope as JSON with the payload as an array of byte numbers, and reads it back.
 * The writer appends the text piece by piece to one buffer. The reader is a set of parser
 * callbacks that accepts an object, or an array with the fields in fixed order. Plain values pass
 * through value(), payload bytes are stored directly, and each completed field is marked in a bit
 * set that finish() checks. A callback that returns false stops the parse, and the first reason
 * given is kept.
 */
#include "daemon/bluetooth/envelope.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/base/json.hpp"

namespace qf::bluetooth {
namespace {

// The order must match enum Field: an index here is also the field's bit in seen_ and its position
// in the array form.
constexpr std::array<std::string_view, 6> kFields = {"clip_id",       "origin_peer_id", "mime_type",
                                                     "created_at_ms", "is_pinned",      "payload"};
enum Field { kClipId, kOrigin, kMime, kCreated, kPinned, kPayload, kUnknown };

void append(vault::SecureBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// A JSON string literal; text that is not UTF-8 has its bad bytes replaced,
// as every other writer of this program does.
void append_json_string(vault::SecureBytes& out, std::string_view s) {
  append(out, json::compact(json::Json(std::string(s))));
}

// The decimal forms of 0..255, so that writing a payload byte is one copy.
struct ByteDigits {
  std::array<std::array<char, 4>, 256> text{};  // digits then a comma
  std::array<uint8_t, 256> len{};
  ByteDigits() {
    // 7 is stored as "7," with length 2 and 255 as "255," with length 4, which fills the slot; no
    // terminator is written, so len is needed to read it.
    for (int b = 0; b < 256; ++b) {
      auto end = fmt::format_to(text[b].data(), "{},", b);
      len[b] = static_cast<uint8_t>(end - text[b].data());
    }
  }
};

// Streams the envelope: the payload array goes straight into wiping memory
// and no tree is ever built.
class EnvelopeReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  BleClipEnvelope env;
  std::string why;
  bool too_large = false;

  bool null() override { return value(Kind::kOther); }
  bool boolean(bool v) override {
    bool_ = v;
    return value(Kind::kBool);
  }
  bool number_integer(number_integer_t v) override {
    int_ = v;
    return value(Kind::kInt);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports non-negative integers here and negative ones through number_integer, so
    // -1 in the payload ends in value() and is refused there. The size is tested before the push,
    // so the payload never grows past the limit.
    if (in_payload()) {
      if (v > 255) return fail("invalid value: integer `" + std::to_string(v) + "`, expected u8 in `payload`");
      if (env.payload.size() >= kMaxBlePayloadBytes) {
        too_large = true;
        return fail("payload exceeds the maximum size");
      }
      env.payload.push_back(static_cast<uint8_t>(v));
      return true;
    }
    // A number too big for int64 is passed on as kOther: created_at_ms refuses it, an unknown
    // member ignores it.
    if (v > static_cast<uint64_t>(INT64_MAX)) return value(Kind::kOther);
    int_ = static_cast<int64_t>(v);
    return value(Kind::kInt);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::kOther); }
  bool string(string_t& v) override {
    str_ = std::move(v);
    return value(Kind::kString);
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override {
    if (skip_) return ++skip_, true;
    if (depth_ == 0) {
      depth_ = 1;
      object_form_ = true;
      return true;
    }
    return begin_container();
  }
  bool end_object() override {
    if (skip_) return end_skipped();
    return finish();
  }
  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    if (depth_ == 0) {
      depth_ = 1;
      object_form_ = false;
      // The array form has no keys, so the position chooses the field, starting with clip_id.
      field_ = next_array_field();
      return true;
    }
    if (field_ == kPayload && depth_ == 1) {
      if (seen_ & (1u << kPayload)) return fail("duplicate field `payload`");
      depth_ = 2;
      return true;
    }
    return begin_container();
  }
  bool end_array() override {
    if (skip_) return end_skipped();
    // Depth 2 means the payload just closed; otherwise this bracket ends an envelope in array
    // form.
    if (depth_ == 2) {
      depth_ = 1;
      return mark(kPayload);
    }
    return finish();
  }
  bool key(string_t& k) override {
    // Keys inside a skipped member must not touch field_, so a nested "clip_id" is neither stored
    // nor taken for a duplicate.
    if (skip_) return true;
    field_ = kUnknown;
    for (int i = 0; i < 6; ++i)
      if (k == kFields[i]) field_ = static_cast<Field>(i);
    if (field_ != kUnknown && (seen_ & (1u << field_))) return fail("duplicate field `" + k + "`");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (why.empty()) why = e.what();
    return false;
  }

 private:
  enum class Kind { kBool, kInt, kString, kOther };

  bool in_payload() const { return skip_ == 0 && depth_ == 2; }
  bool fail(std::string m) {
    if (why.empty()) why = std::move(m);
    return false;
  }
  // From position 6 on the field is kUnknown, which makes a seventh element a trailing-elements
  // error.
  Field next_array_field() const { return position_ < 6 ? static_cast<Field>(position_) : kUnknown; }
  bool after_value() {
    // In object form nothing advances here, because the next key() sets the field.
    if (!object_form_) {
      ++position_;
      field_ = next_array_field();
    }
    return true;
  }
  bool mark(Field f) {
    seen_ |= 1u << f;
    return after_value();
  }
  // A nested object or array where no field wants one: skipped in an unknown
  // member, an error anywhere else.
  bool begin_container() {
    if (depth_ == 2) return fail("invalid type: sequence element in `payload`, expected u8");
    // The 1 stands for the container just opened. For an unknown member holding [{"a":1}] skip_
    // runs 1, 2, 1, 0, and normal reading resumes at 0.
    if (object_form_ && field_ == kUnknown) return skip_ = 1, true;
    if (!object_form_ && field_ == kUnknown) return fail("trailing elements in BleClipEnvelope");
    return fail(fmt::format("invalid type for field `{}`", kFields[field_]));
  }
  bool end_skipped() {
    if (--skip_ == 0) return after_value();
    return true;
  }
  bool finish() {
    // Both forms need all six fields: an array with only the first five fails with a missing
    // `payload`.
    for (int i = 0; i < 6; ++i)
      if (!(seen_ & (1u << i))) return fail(fmt::format("missing field `{}`", kFields[i]));
    depth_ = 0;
    return true;
  }

  bool value(Kind k) {
    // The order of these tests matters: skipped content is ignored first, then payload elements
    // and a bare top-level value are refused, and only after that does field_ mean anything.
    if (skip_) return true;
    if (depth_ == 2) return fail("invalid value in `payload`, expected u8");
    if (depth_ == 0) return fail("invalid type: expected struct BleClipEnvelope");
    if (field_ == kUnknown) {
      if (!object_form_) return fail("trailing elements in BleClipEnvelope");
      return true;  // an unknown member's plain value
    }
    const std::string_view name = kFields[field_];
    switch (field_) {
      case kClipId:
      case kOrigin:
      case kMime:
        if (k != Kind::kString) return fail(fmt::format("invalid type for field `{}`, expected a string", name));
        (field_ == kClipId ? env.clip_id : field_ == kOrigin ? env.origin_peer_id : env.mime_type) = std::move(str_);
        break;
      case kCreated:
        if (k != Kind::kInt) return fail(fmt::format("invalid value for field `{}`, expected i64", name));
        env.created_at_ms = int_;
        break;
      case kPinned:
        if (k != Kind::kBool) return fail(fmt::format("invalid type for field `{}`, expected a boolean", name));
        env.is_pinned = bool_;
        break;
      // Only kPayload gets here, as kUnknown returned above: a plain value stands where the byte
      // array belongs.
      default: return fail(fmt::format("invalid type for field `{}`, expected a sequence", name));
    }
    return mark(field_);
  }

  int depth_ = 0;  // 1 inside the envelope, 2 inside its payload
  bool object_form_ = true;
  // Number of containers open inside an unknown member; 0 means nothing is being skipped.
  size_t skip_ = 0;
  // One bit per Field, so a complete envelope has the low six bits set, 63.
  unsigned seen_ = 0;
  int position_ = 0;
  Field field_ = kUnknown;
  // str_, bool_ and int_ carry a scalar from its callback to value(), which reads the one matching
  // the kind it was given.
  std::string str_;
  bool bool_ = false;
  int64_t int_ = 0;
};

}  // namespace

vault::SecureBytes serialize_ble_clip_envelope(const BleClipEnvelope& e) {
  static const ByteDigits digits;
  vault::SecureBytes out;
  // A payload byte takes at most four characters, as in "255,". The 160 covers keys, punctuation,
  // the timestamp and the flag; strings that need escapes can exceed the estimate, and the buffer
  // then grows.
  out.reserve(e.payload.size() * 4 + e.clip_id.size() + e.origin_peer_id.size() + e.mime_type.size() + 160);
  append(out, "{\"clip_id\":");
  append_json_string(out, e.clip_id);
  append(out, ",\"origin_peer_id\":");
  append_json_string(out, e.origin_peer_id);
  append(out, ",\"mime_type\":");
  append_json_string(out, e.mime_type);
  append(out, fmt::format(",\"created_at_ms\":{},\"is_pinned\":{},\"payload\":[", e.created_at_ms, e.is_pinned));
  for (uint8_t b : e.payload) out.insert(out.end(), digits.text[b].data(), digits.text[b].data() + digits.len[b]);
  // Bytes 1 and 2 leave "[1,2," and lose the final comma. With an empty payload the last character
  // is the opening bracket, which must stay.
  if (!e.payload.empty()) out.pop_back();  // the last comma
  append(out, "]}");
  return out;
}

Result<BleClipEnvelope> parse_ble_clip_envelope(std::string_view json, bool* too_large) {
  EnvelopeReader reader;
  // Strict mode refuses text after the envelope, and comments are a syntax error.
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  // Set on success as well as failure, so a caller may pass an uninitialised flag, or null when it
  // does not care why parsing failed.
  if (too_large) *too_large = reader.too_large;
  if (!ok) return Error(reader.why.empty() ? std::string("invalid JSON") : reader.why);
  return std::move(reader.env);
}

}  // namespace qf::bluetooth
